import { afterEach, describe, expect, it } from "vitest";
import { dispatchEvent } from "../bridge";
import { mountIndicator, mountSession } from "./other";

const settle = () => new Promise((r) => setTimeout(r, 10));

afterEach(() => delete (window as any).webkit);

describe("small windows", () => {
  it("the indicator shows the host status or the error text", async () => {
    (window as any).webkit = {
      messageHandlers: { qfh: { postMessage: async () => JSON.stringify({ ok: false, error: "Command host_status not found" }) } },
    };
    const root = document.createElement("div");
    mountIndicator(root);
    await settle();
    expect(root.querySelector("[role=alert]")!.textContent).toBe("Command host_status not found");
    (window as any).webkit.messageHandlers.qfh.postMessage = async () => JSON.stringify({ ok: true, value: { running: true } });
    mountIndicator(root);
    await settle();
    expect(root.querySelector("#indicator-status")!.textContent).toBe("Hosting is on");
  });

  it("the session window shows why it was disconnected", () => {
    const root = document.createElement("div");
    mountSession(root);
    dispatchEvent("qfh://disconnected", "the window was closed");
    expect(root.querySelector("#session-status")!.textContent).toBe("Disconnected: the window was closed");
  });
});
