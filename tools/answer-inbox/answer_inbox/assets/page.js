// The page's behaviour: a message played here is marked played on the
// server (so it is played on every device) and the counts of new messages,
// the page's, its title's and its icon's, follow; a delete asks first; and the page
// reloads itself when a message comes or goes, unless one is playing.
(function () {
  "use strict";
  var body = document.body;
  var token = body.getAttribute("data-token");
  var refresh = parseInt(body.getAttribute("data-refresh"), 10) || 0;

  function post(path, fields) {
    var data = new URLSearchParams();
    data.set("token", token);
    for (var k in fields) data.set(k, fields[k]);
    return fetch(path, { method: "POST", body: data, credentials: "same-origin" });
  }

  function played(item) {
    if (!item.classList.contains("unplayed")) return;
    item.classList.remove("unplayed");
    var mark = item.querySelector(".new");
    if (mark) mark.parentNode.removeChild(mark);
    var count = document.getElementById("new");
    if (count) {
      var left = Math.max(0, parseInt(count.textContent, 10) - 1);
      count.textContent = String(left);
      // The title's count of new messages, as the server writes it.
      document.title = (left ? "(" + left + ") " : "") + document.title.replace(/^\(\d+\) /, "");
      var icon = document.querySelector("link[rel=icon]");
      if (icon) icon.setAttribute("href", "/icon.svg?new=" + left);
    }
    post("/played", { line: item.getAttribute("data-line"), name: item.getAttribute("data-name") });
  }

  var items = document.querySelectorAll("li.message");
  for (var i = 0; i < items.length; i++) {
    (function (item) {
      var audio = item.querySelector("audio");
      if (audio) audio.addEventListener("play", function () { played(item); });
      var form = item.querySelector("form.delete");
      if (form) form.addEventListener("submit", function (e) {
        if (!window.confirm("Delete this message?")) e.preventDefault();
      });
    })(items[i]);
  }

  // A new greeting: the file as the request's body, the token in a header.
  var uploads = document.querySelectorAll("li.greeting form.upload");
  for (var u = 0; u < uploads.length; u++) {
    uploads[u].addEventListener("submit", function (e) {
      e.preventDefault();
      var item = e.target.closest("li.greeting");
      var file = e.target.querySelector("input[type=file]").files[0];
      if (!file) return;
      var query = "?line=" + encodeURIComponent(item.getAttribute("data-line")) +
                  "&greeting=" + encodeURIComponent(item.getAttribute("data-greeting"));
      fetch("/greetings/upload" + query, { method: "POST", body: file, credentials: "same-origin",
                                           headers: { "X-Answer-Token": token } })
        .then(function (r) { location.href = r.redirected ? r.url : "/greetings"; })
        .catch(function () { location.href = "/greetings?note=" + encodeURIComponent("The file was not sent."); });
    });
  }

  function playing() {
    var players = document.querySelectorAll("audio");
    for (var i = 0; i < players.length; i++) if (!players[i].paused) return true;
    return false;
  }

  var seen = body.getAttribute("data-status");
  function look() {
    fetch("/status", { credentials: "same-origin", cache: "no-store" })
      .then(function (r) { return r.ok ? r.json() : null; })
      .then(function (s) {
        if (!s) return;
        var now = s.messages + " " + s.newest;
        if (now !== seen && !playing()) { location.reload(); return; }
        seen = now;
      })
      .catch(function () {})
      .then(function () { setTimeout(look, refresh * 1000); });
  }
  if (refresh > 0) look();
})();
