// The small windows: the sharing indicator and the session window.
import { errorText, invoke, listen, type Json } from "../bridge";
import { el, showError } from "../dom";

export function mountIndicator(root: HTMLElement): void {
  const status = el("p", { id: "indicator-status" }, "…");
  const error = el("p", { class: "error", role: "alert" });
  error.hidden = true;
  root.replaceChildren(el("main", { class: "indicator" }, el("h1", {}, "Sharing this screen"), status, error));
  invoke<Record<string, Json>>("host_status").then(
    (s) => (status.textContent = s && s.running ? "Hosting is on" : "Hosting is off"),
    (e) => showError(error, errorText(e)),
  );
}

export function mountSession(root: HTMLElement): void {
  const status = el("p", { id: "session-status", role: "status" }, "Connected");
  root.replaceChildren(el("main", { class: "session" }, el("h1", {}, "Remote session"), status));
  listen("qfh://disconnected", (reason) => (status.textContent = `Disconnected: ${String(reason)}`));
}
