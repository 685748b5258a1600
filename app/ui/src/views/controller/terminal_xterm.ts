// The terminal adapter over xterm.js, fitted to its box and refitted when the box changes.
import { FitAddon } from "@xterm/addon-fit";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import type { TerminalAdapter } from "./terminal";

export function xtermTerminal(): TerminalAdapter {
  const term = new Terminal({ cursorBlink: true, scrollback: 5000, fontFamily: "IBM Plex Mono, monospace" });
  const fitter = new FitAddon();
  term.loadAddon(fitter);
  return {
    open(parent) {
      term.open(parent);
      new ResizeObserver(() => fitter.fit()).observe(parent);
    },
    write: (bytes) => term.write(bytes),
    onData: (fn) => void term.onData(fn),
    onResize: (fn) => void term.onResize(fn),
    fit() {
      fitter.fit();
      return { cols: term.cols, rows: term.rows };
    },
    reset: () => term.reset(),
  };
}
