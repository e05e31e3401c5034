// A message is new until it has been played: in the served inbox (the page is
// written without its mark then) or in this browser, which keeps which ones
// in its local storage for this page (a page on the disk has no server to
// tell). Without scripts or storage a message stays marked new here.
(function () {
  var store = null;
  try { store = window.localStorage; } catch (e) {}
  var prefix = "answerd played " + location.pathname + " ";
  var items = document.querySelectorAll("li.message");
  for (var i = 0; i < items.length; i++) {
    (function (item) {
      var key = prefix + item.getAttribute("data-name");
      var mark = item.querySelector(".new");
      var audio = item.querySelector("audio");
      if (!mark || !audio) return;
      function played() {
        item.classList.remove("unplayed");
        if (mark.parentNode) mark.parentNode.removeChild(mark);
      }
      try { if (store && store.getItem(key)) played(); } catch (e) {}
      audio.addEventListener("play", function () {
        try { if (store) store.setItem(key, "1"); } catch (e) {}
        played();
      });
    })(items[i]);
  }
})();
