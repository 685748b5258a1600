// Small helpers for building plain DOM.

export function el<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs: Record<string, string> = {},
  ...children: Array<Node | string>
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
  for (const c of children) node.append(c);
  return node;
}

// A panel with a heading, a body and an alert line for error texts.
export function panel(id: string, title: string): { root: HTMLElement; body: HTMLElement; error: HTMLElement } {
  const body = el("div", { class: "panel-body" });
  const error = el("p", { class: "error", role: "alert", id: `${id}-error` });
  error.hidden = true;
  const root = el("section", { class: "panel", id, "aria-labelledby": `${id}-title` },
    el("h2", { id: `${id}-title` }, title), body, error);
  return { root, body, error };
}

export function showError(target: HTMLElement, text: string | null): void {
  target.textContent = text ?? "";
  target.hidden = !text;
}
