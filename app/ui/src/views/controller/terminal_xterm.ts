// The terminal adapter over xterm.js, fitted to its box and refitted when the box changes.
import { FitAddon } from "@xterm/addon-fit";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import type { TerminalAdapter } from "./terminal";

export function xtermTerminal(): TerminalAdapter {
  const term = new Terminal({ cursorBlink: true, scrollback: 5000, fontFamily: "IBM Plex Mono, monospace" });
  const fitter = new FitAddon();
  term.loadAddon(fitter);
  let repaint: number | null = null;
  return {
    open(parent) {
      term.open(parent);
      new ResizeObserver(() => fitter.fit()).observe(parent);
    },
    // Once written, the rows are drawn again in the next frame: output must show without
    // waiting for a click or a key to repaint the view (seen after leaving a full-screen program).
    write: (bytes) => term.write(bytes, () => {
      if (repaint !== null) return;
      repaint = requestAnimationFrame(() => {
        repaint = null;
        term.refresh(0, term.rows - 1);
      });
    }),
    onData: (fn) => void term.onData(fn),
    onResize: (fn) => void term.onResize(fn),
    fit() {
      fitter.fit();
      return { cols: term.cols, rows: term.rows };
    },
    reset: () => term.reset(),
  };
}
