import "./style.css";
import { Channel, invoke, invokeRaw, listen, windowLabel } from "./bridge";
import { mountMain } from "./views/main";
import { mountIndicator, mountSession } from "./views/host/host_session_windows";
import { xtermTerminal } from "./views/controller/terminal_xterm";

// The page's bridge, reachable for the shell's own tooling (the page runs only our scripts).
Object.defineProperty(window, "__qfhBridge", {
  value: Object.freeze({ invoke, invokeRaw, listen, Channel, windowLabel }),
});

const root = document.getElementById("app")!;
const label = windowLabel();
document.documentElement.dataset.view = label;
if (label === "indicator") mountIndicator(root);
else if (label === "session") mountSession(root);
else mountMain(root, xtermTerminal);
