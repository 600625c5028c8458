import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { Providers } from "../Root";
import { installFakeOru, type FakeOru } from "../test/fakeOru";
import AuxWindowPage from "./AuxWindowPage";
import { setIsMacForTest } from "./auxApi";

let oru: FakeOru;
const id = "aux_window_1b4e28ba-2fa1-11d2-883f-0016d3cca427";

async function mount(label = "aux-1") {
  oru = installFakeOru(label, () => null);
  const view = render(
    <Providers>
      <AuxWindowPage />
    </Providers>,
  );
  await act(async () => undefined);
  return view;
}

const set = (payload: unknown) => act(() => oru.fire("aux_window_set", payload));

const scribeProps = {
  optionsText: {
    live: "Live",
    headerText: "A captioner is here",
    report: "Report an issue",
    remove: "Remove captioner",
    removeUnderText: "You can add one later",
  },
  currentTheme: "fog",
};

afterEach(() => {
  cleanup();
  delete window.oru;
  setIsMacForTest(false);
});

describe("AuxWindowPage sets", () => {
  it("ignores a set for another window and logs it", async () => {
    const log = vi.spyOn(console, "log").mockImplementation(() => undefined);
    const view = await mount("aux-1");
    for (const label of ["aux-2", undefined]) {
      await set({ id, label, variant: "example", props: { z: "hi" } });
    }
    expect(log).toHaveBeenCalledTimes(2);
    expect(log).toHaveBeenCalledWith("received set for another window, ignoring");
    expect(view.container.textContent).toBe("");
  });

  it("shows the named view, talks back with the set's id, and clears on release", async () => {
    await mount("aux-3");
    await set({ id, label: "aux-3", variant: "example", props: { z: "ping", n: 1 } });
    expect(JSON.parse(screen.getByTestId("example-props").textContent!)).toEqual({ z: "ping", n: 1 });

    fireEvent.click(screen.getByText("Send message back"));
    fireEvent.click(screen.getByText("Close"));
    expect(oru.emitted).toEqual([{ event: `aux-window-message-${id}`, payload: { msg: "ping" } }]);
    expect(oru.named("close_aux_window_by_id").map((c) => c.args)).toEqual([{ id }]);

    await set({ label: "aux-3", variant: "none", props: {} });
    expect(screen.queryByTestId("example-props")).toBeNull();
    // The release form has no id: the remembered id is gone with it.
    await set({ label: "aux-3", variant: "example", props: { z: "again" } });
    fireEvent.click(screen.getByText("Send message back"));
    expect(oru.emitted[1].event).toBe("aux-window-message-undefined");
  });

  it.each(["none", "settings", "", undefined])("shows nothing for the variant %s", async (variant) => {
    const view = await mount();
    await set({ id, label: "aux-1", variant, props: {} });
    expect(view.container.textContent).toBe("");
  });

  it("stops listening when it goes away", async () => {
    const view = await mount();
    expect(oru.listening("aux_window_set")).toBe(1);
    view.unmount();
    expect(oru.listening("aux_window_set")).toBe(0);
  });
});

describe("OneClickScribeView", () => {
  it.each([
    ["Report an issue", "report-issue"],
    ["Remove captioner", "remove-scribe"],
  ])("%s sends %s without a value and then closes the window", async (text, msg) => {
    await mount();
    await set({ id, label: "aux-1", variant: "oneClickScribe", props: scribeProps });
    fireEvent.click(screen.getByText(text));
    expect(oru.emitted).toEqual([{ event: `aux-window-message-${id}`, payload: { msg } }]);
    expect("value" in (oru.emitted[0].payload as object)).toBe(false);
    expect(oru.commands()).toEqual(["close_aux_window_by_id"]);
    expect(oru.calls[0].args).toEqual({ id });
  });

  it("closes from the close button without a message", async () => {
    await mount();
    await set({ id, label: "aux-1", variant: "oneClickScribe", props: scribeProps });
    fireEvent.click(screen.getByLabelText("close"));
    expect(oru.emitted).toEqual([]);
    expect(oru.commands()).toEqual(["close_aux_window_by_id"]);
  });
});

describe("window dragging", () => {
  beforeEach(() => {
    Object.defineProperty(window, "innerWidth", { value: 400, configurable: true });
    Object.defineProperty(window, "innerHeight", { value: 300, configurable: true });
  });

  const drags = () => oru.named("plugin:window|start_dragging").length;

  async function press(x: number, y: number, moves = 1) {
    fireEvent.mouseDown(document.body, { clientX: x, clientY: y });
    for (let i = 0; i < moves; i++) fireEvent.mouseMove(document.body, { clientX: x + i, clientY: y });
    fireEvent.mouseUp(document.body, { clientX: x, clientY: y });
  }

  it.each([
    // x, y, drags
    [4, 100, 0],
    [5, 100, 1],
    [395, 100, 1],
    [396, 100, 0],
    [200, 4, 0],
    [200, 5, 1],
    [200, 295, 1],
    [200, 296, 0],
  ])("a press at (%i, %i) and a move start %i drag(s)", async (x, y, expected) => {
    await mount();
    await set({ id, label: "aux-1", variant: "oneClickScribe", props: scribeProps });
    await press(x, y, 3);
    expect(drags()).toBe(expected);
  });

  it.each([
    ['<input type="range" min="10" max="40">'],
    ["<button>tile</button>"],
    ['<div role="switch"><span>on</span></div>'],
    ['<div role="slider"><span class="thumb"></span></div>'],
    ['<ul role="listbox"><li role="option"><span>English</span></li></ul>'],
  ])("a press on a control and a move start no drag: %s", async (html) => {
    await mount();
    await set({ id, label: "aux-1", variant: "oneClickScribe", props: scribeProps });
    const host = document.createElement("div");
    host.innerHTML = html;
    document.body.appendChild(host);
    const inner = host.querySelector("span") ?? host.firstElementChild!;
    fireEvent.mouseDown(inner, { clientX: 100, clientY: 100 });
    for (let i = 0; i < 3; i++) fireEvent.mouseMove(inner, { clientX: 100 + 30 * i, clientY: 100 });
    fireEvent.mouseUp(inner, { clientX: 190, clientY: 100 });
    expect(drags()).toBe(0);
    host.remove();
  });

  it("drags once per press, and not once the view is gone", async () => {
    await mount();
    await set({ id, label: "aux-1", variant: "oneClickScribe", props: scribeProps });
    await press(100, 100, 5);
    await press(100, 100, 5);
    expect(drags()).toBe(2);
    await set({ label: "aux-1", variant: "none", props: {} });
    await press(100, 100, 5);
    expect(drags()).toBe(2);
  });

  it("swallows the click after a drag only on a Mac", async () => {
    for (const mac of [false, true]) {
      setIsMacForTest(mac);
      await mount();
      await set({ id, label: "aux-1", variant: "oneClickScribe", props: scribeProps });
      await press(100, 100, 2);
      fireEvent.click(screen.getByText("Report an issue"));
      fireEvent.click(screen.getByText("Report an issue"));
      // On a Mac the first click after the drag is caught; the second goes through.
      expect(oru.emitted).toHaveLength(mac ? 1 : 2);
      cleanup();
    }
  });
});
