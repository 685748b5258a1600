import { describe, expect, it } from "vitest";
import keysymsText from "./fixtures/keysyms.json?raw";
import { VK_BY_CODE, virtualKey } from "./keys";

// Generated from the host's virtual-key table; the input library's tests keep it equal to it.
const keysyms: Record<string, number> = JSON.parse(keysymsText);

describe("key codes", () => {
  it("every code the view sends has a keysym on the host", () => {
    const missing = Object.entries(VK_BY_CODE).filter(([, vk]) => !(String(vk) in keysyms));
    expect(missing).toEqual([]);
    expect(Object.keys(VK_BY_CODE).length).toBeGreaterThan(100);
  });

  it("maps the common keys and sends nothing for unknown ones", () => {
    const cases: Array<[string, number | null]> = [
      ["KeyA", 0x41], ["KeyZ", 0x5a], ["Digit0", 0x30], ["Digit9", 0x39], ["F1", 0x70], ["F12", 0x7b],
      ["Enter", 0x0d], ["Space", 0x20], ["ShiftLeft", 0xa0], ["ControlRight", 0xa3], ["AltLeft", 0xa4],
      ["ArrowUp", 0x26], ["Delete", 0x2e], ["Numpad5", 0x65], ["NumpadDivide", 0x6f], ["Slash", 0xbf],
      ["Quote", 0xde], ["MetaLeft", 0x5b], ["Unidentified", null], ["", null], ["toString", null], ["Lang1", null],
    ];
    expect(cases.map(([code]) => [code, virtualKey(code)])).toEqual(cases);
    // "a" reaches the host as the keysym XK_a.
    expect(keysyms[String(virtualKey("KeyA"))]).toBe(0x61);
  });
});
