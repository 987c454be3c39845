// Placeholder of the desktop icon's front end.
(function () {
  "use strict";
  var icon = document.getElementById("icon");
  icon.addEventListener("click", function () {
    window.vantorel.invoke("toggle_main_window_from_icon", {});
  });
})();
