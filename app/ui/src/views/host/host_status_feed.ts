// The host status feed that the hosting panels and the lock-screen card share; in a module of
// its own so that those import it, not each other.
import { errorText, invoke, listen } from "../../bridge";
import { showError } from "../../dom";
import type { HostStatusView } from "../../format";

type StatusSink = (status: HostStatusView) => void;

// Hands every status to the panels. The mount's answer is dropped when an event came first,
// since that event is newer.
export class HostStatusFeed {
  private readonly sinks: StatusSink[] = [];
  private pushed = false;
  private events = 0;

  constructor(private readonly onError: (text: string) => void) {}

  add(sink: StatusSink): void {
    this.sinks.push(sink);
  }

  push(status: HostStatusView): void {
    this.pushed = true;
    for (const sink of this.sinks) sink(status);
  }

  // A command whose answer is a host status: shown on success, its error text on failure.
  // An event that came while the command ran may be newer than its answer (the relay can
  // report "online" before start_hosting's "connecting" answer arrives): then the status is
  // asked for again, until one comes without an event meanwhile; else the events stand.
  // Answers whether the command succeeded.
  run(cmd: string, args: Record<string, unknown>, error: HTMLElement): Promise<boolean> {
    showError(error, null);
    const settle = async (s: HostStatusView, before: number, tries: number): Promise<void> => {
      if (this.events === before) return this.push(s);
      if (tries === 0) return;
      const seen = this.events;
      const again = await invoke<HostStatusView>("host_status");
      return settle(again, seen, tries - 1);
    };
    const before = this.events;
    // A failed second ask shows its error like a failed command.
    return invoke<HostStatusView>(cmd, args)
      .then((s) => settle(s, before, 3))
      .then(() => true, (e) => {
        showError(error, errorText(e));
        return false;
      });
  }

  start(): void {
    listen("qfh://host-status", (s) => {
      this.events++;
      this.push(s as unknown as HostStatusView);
    });
    invoke<HostStatusView>("host_status").then(
      (s) => {
        if (!this.pushed) this.push(s);
      },
      (e) => this.onError(errorText(e)),
    );
  }
}
