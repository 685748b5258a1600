// Pointer positions, buttons and wheel steps of the remote screen, in the host's terms.

// A point on the shown canvas (CSS pixels from its top-left corner) → a pixel of the source
// screen, clamped inside it.
export function scalePoint(
  x: number, y: number, shownWidth: number, shownHeight: number, sourceWidth: number, sourceHeight: number,
): { x: number; y: number } {
  const clamp = (v: number, max: number) => Math.min(Math.max(Math.floor(v), 0), Math.max(max - 1, 0));
  const sx = shownWidth > 0 ? (x * sourceWidth) / shownWidth : 0;
  const sy = shownHeight > 0 ? (y * sourceHeight) / shownHeight : 0;
  return { x: clamp(sx, sourceWidth), y: clamp(sy, sourceHeight) };
}

// The largest size of a picture's aspect that fits the box, never larger than the picture
// itself: a remote screen is shrunk to the window but not blown up past one pixel per pixel.
export function fitSize(boxWidth: number, boxHeight: number, width: number, height: number): { width: number; height: number } {
  if (width <= 0 || height <= 0 || boxWidth <= 0 || boxHeight <= 0) return { width: 0, height: 0 };
  const scale = Math.min(boxWidth / width, boxHeight / height, 1);
  return { width: Math.floor(width * scale), height: Math.floor(height * scale) };
}

export function buttonName(button: number): "left" | "middle" | "right" | null {
  return button === 0 ? "left" : button === 1 ? "middle" : button === 2 ? "right" : null;
}

// One wheel event is one step per axis; the host counts vertical steps positive upwards.
export function wheelSteps(deltaX: number, deltaY: number): { dx: number; dy: number } {
  return { dx: Math.sign(deltaX) || 0, dy: -Math.sign(deltaY) || 0 };
}

export const VIEW_SIZE_PERIOD_MS = 200;

// Reports the canvas's shown size only when it changed, at most once per period; a change
// inside the period is sent when the period ends (the newest one).
export class ViewSizeReporter {
  private last = "";
  private lastCall = -Infinity;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private wanted: { width: number; height: number } | null = null;

  constructor(private readonly send: (width: number, height: number) => void, private readonly now = () => Date.now()) {}

  report(width: number, height: number): void {
    this.wanted = { width, height };
    if (this.timer !== null) return;
    const wait = this.lastCall + VIEW_SIZE_PERIOD_MS - this.now();
    if (wait <= 0) this.flush();
    else this.timer = setTimeout(() => {
      this.timer = null;
      this.flush();
    }, wait);
  }

  private flush(): void {
    const w = this.wanted;
    this.wanted = null;
    if (!w || w.width <= 0 || w.height <= 0) return;
    const key = `${w.width}x${w.height}`;
    if (key === this.last) return;
    this.last = key;
    this.lastCall = this.now();
    this.send(w.width, w.height);
  }

  stop(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}
