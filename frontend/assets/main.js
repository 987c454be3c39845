// Placeholder of the main window's front end.
(function () {
  "use strict";
  var app = document.getElementById("app");
  window.vantorel.invoke("get_auto_start_status", {}).then(
    function (settings) {
      app.textContent = JSON.stringify(settings);
    },
    function (message) {
      app.textContent = String(message);
    }
  );
})();
