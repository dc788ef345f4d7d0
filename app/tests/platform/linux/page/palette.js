// The palette test's one arrow: each click is told to the native side as the command "arrow".
document.getElementById("arrow").addEventListener("click", () => {
  void fetch("app://ipc/arrow", { method: "POST", body: "{}" });
});
