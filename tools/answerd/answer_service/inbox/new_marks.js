// A message is new until it has been played in this browser: which ones were
// is kept in the browser's local storage for this page (there is no server to
// tell). Without scripts or storage every message stays marked new.
(function () {
  var store = null;
  try { store = window.localStorage; } catch (e) {}
  var prefix = "answerd played " + location.pathname + " ";
  var items = document.querySelectorAll("li.message");
  for (var i = 0; i < items.length; i++) {
    (function (item) {
      var key = prefix + item.getAttribute("data-message");
      var mark = item.querySelector(".new");
      var audio = item.querySelector("audio");
      if (!mark || !audio) return;
      function played() { mark.parentNode && mark.parentNode.removeChild(mark); }
      try { if (store && store.getItem(key)) played(); } catch (e) {}
      audio.addEventListener("play", function () {
        try { if (store) store.setItem(key, "1"); } catch (e) {}
        played();
      });
    })(items[i]);
  }
})();
