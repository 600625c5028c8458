import { emit, invoke, startDragging } from "../bridge";

export interface AuxMessage {
  msg: string;
  value?: unknown;
}

let auxWindowId: string | undefined;

export function setAuxWindowId(id: string | undefined): void {
  auxWindowId = id;
}

export function getAuxWindowId(): string | undefined {
  return auxWindowId;
}

// Fire and forget: a failed emit changes nothing on the page.
export function sendAuxWindowMessage(message: AuxMessage): void {
  emit(`aux-window-message-${auxWindowId}`, message).catch(() => undefined);
}

export function closeAuxWindow(): void {
  invoke("close_aux_window_by_id", { id: auxWindowId }).catch(() => undefined);
}

export function getOsName(userAgent: string = navigator.userAgent): string {
  if (/Windows/i.test(userAgent)) return "Windows";
  if (/iPhone|iPad|iPod/i.test(userAgent)) return "iOS";
  if (/Mac OS X|Macintosh/i.test(userAgent)) return "Mac";
  if (/Android/i.test(userAgent)) return "Android";
  if (/CrOS/i.test(userAgent)) return "Chromium OS";
  if (/Linux|X11/i.test(userAgent)) return "Linux";
  return "";
}

export const EDGE_MARGIN_PX = 5;

const drag = { pressed: false, dragging: false };
let isMac = getOsName() === "Mac";

// For tests: the platform decision is made once at load from the user agent.
export function setIsMacForTest(value: boolean): void {
  isMac = value;
}

function catchNextClick(): void {
  const catcher = (e: MouseEvent) => {
    e.stopImmediatePropagation();
    e.stopPropagation();
    e.preventDefault();
    window.removeEventListener("click", catcher, true);
  };
  window.addEventListener("click", catcher, true);
}

// A press on one of these works the control: a slider slides, a list scrolls, and the window stays.
const INTERACTIVE = [
  ".velmo-no-drag",
  // The toolkit's slider and switch: their thumbs and tracks are spans around a hidden input.
  ".MuiSlider-root",
  ".MuiSwitch-root",
  "input",
  "button",
  "select",
  "textarea",
  "a[href]",
  "label",
  '[role="slider"]',
  '[role="switch"]',
  '[role="button"]',
  '[role="checkbox"]',
  '[role="radio"]',
  '[role="option"]',
  '[role="listbox"]',
  '[role="menuitem"]',
  '[role="tab"]',
].join(",");

function onPress(e: MouseEvent): void {
  const target = e.target as Element | null;
  if (target && typeof target.closest === "function" && target.closest(INTERACTIVE)) return;
  const w = window.innerWidth;
  const h = window.innerHeight;
  const m = EDGE_MARGIN_PX;
  // The margin leaves the window's own resize border to the system.
  if (e.clientX < m || e.clientX > w - m || e.clientY < m || e.clientY > h - m) return;
  drag.pressed = true;
  drag.dragging = false;
}

function onMove(): void {
  if (!drag.pressed || drag.dragging) return;
  drag.pressed = false;
  drag.dragging = true;
  if (isMac) catchNextClick();
  startDragging().catch(() => undefined);
}

function onRelease(): void {
  drag.pressed = false;
  drag.dragging = false;
}

export function enableWindowDragging(on: boolean): void {
  if (on) {
    document.addEventListener("mousedown", onPress);
    document.addEventListener("mouseup", onRelease);
    document.addEventListener("mousemove", onMove);
  } else {
    document.removeEventListener("mousedown", onPress);
    document.removeEventListener("mouseup", onRelease);
    document.removeEventListener("mousemove", onMove);
    onRelease();
  }
}
