import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { Providers } from "../Root";
import { installFakeOru, pending, type FakeOru } from "../test/fakeOru";
import QuickstartPage, { POLL_INTERVAL_MS } from "./QuickstartPage";

interface Answers {
  check_microphone_access: unknown;
  check_oru_mic: unknown;
  check_need_oru_mic: unknown;
  request_microphone_access?: unknown;
  install_oru_mic?: unknown;
  start_orupa?: unknown;
}

let answers: Answers;
let oru: FakeOru;

function mount(initial: Partial<Answers> = {}) {
  answers = {
    check_microphone_access: "Denied",
    check_oru_mic: true,
    check_need_oru_mic: false,
    request_microphone_access: "Denied",
    install_oru_mic: null,
    start_orupa: true,
    ...initial,
  };
  oru = installFakeOru("quickstart", (cmd) =>
    cmd in answers ? answers[cmd as keyof Answers] : new Error(`unexpected ${cmd}`),
  );
  return render(
    <Providers>
      <QuickstartPage />
    </Providers>,
  );
}

const tick = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

const allowButtons = () => screen.queryAllByRole("button", { name: "Allow" });
const allSet = () => screen.getByRole("button", { name: "All Set" }) as HTMLButtonElement;

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.oru;
});

describe("QuickstartPage polling", () => {
  it("checks all three at once, then access and driver every second", async () => {
    // Unanswered checks change nothing, so the cadence is the timer's alone.
    mount({ check_microphone_access: pending, check_oru_mic: pending, check_need_oru_mic: pending });
    await tick(0);
    expect(oru.commands().sort()).toEqual(
      ["check_microphone_access", "check_need_oru_mic", "check_oru_mic"].sort(),
    );
    oru.calls = [];
    await tick(POLL_INTERVAL_MS - 1);
    expect(oru.calls).toHaveLength(0);
    await tick(1);
    expect(oru.commands().sort()).toEqual(["check_microphone_access", "check_oru_mic"]);
    oru.calls = [];
    await tick(POLL_INTERVAL_MS * 3);
    expect(oru.named("check_microphone_access")).toHaveLength(3);
    expect(oru.named("check_oru_mic")).toHaveLength(3);
    expect(oru.named("check_need_oru_mic")).toHaveLength(0);
  });

  it("notices access granted elsewhere on the next tick, then asks nothing more", async () => {
    mount();
    await tick(0);
    oru.calls = [];
    await tick(POLL_INTERVAL_MS * 2);
    expect(oru.named("check_microphone_access")).toHaveLength(2);
    expect(allSet().disabled).toBe(true);

    answers.check_microphone_access = "Authorized";
    await tick(POLL_INTERVAL_MS);
    expect(screen.getByTestId("granted")).toBeTruthy();
    expect(allSet().disabled).toBe(false);
    oru.calls = [];
    await tick(POLL_INTERVAL_MS * 5);
    expect(oru.calls).toHaveLength(0);
  });

  it("restarts the cycle with all three checks when the driver state changes", async () => {
    mount({ check_oru_mic: false, check_need_oru_mic: true });
    await tick(0);
    oru.calls = [];
    answers.check_oru_mic = true;
    await tick(POLL_INTERVAL_MS);
    // The tick's two checks, then the new cycle's three.
    expect(oru.named("check_need_oru_mic")).toHaveLength(1);
    expect(oru.named("check_microphone_access")).toHaveLength(2);
  });

  it("keeps the value and polls on when a check fails", async () => {
    // Driver reported missing but not needed: polling goes on with access granted.
    mount({ check_microphone_access: "Authorized", check_oru_mic: false });
    await tick(0);
    expect(allSet().disabled).toBe(false);
    answers.check_microphone_access = new Error("boom");
    answers.check_oru_mic = new Error("boom");
    oru.calls = [];
    await tick(POLL_INTERVAL_MS * 2);
    expect(oru.named("check_microphone_access")).toHaveLength(2);
    expect(allSet().disabled).toBe(false);
    expect(allowButtons()).toHaveLength(0);
  });

  it("stops polling when the page goes away", async () => {
    const view = mount();
    await tick(0);
    view.unmount();
    oru.calls = [];
    await tick(POLL_INTERVAL_MS * 5);
    expect(oru.calls).toHaveLength(0);
  });
});

describe("QuickstartPage All Set", () => {
  it.each([
    // access, driver needed, driver installed, All Set enabled, Allow buttons
    ["Authorized", false, true, true, 0],
    ["Authorized", pending, true, false, 0],
    ["Authorized", true, false, false, 1],
    ["Authorized", true, true, true, 0],
    ["Denied", false, true, false, 1],
    ["Unknown", false, true, false, 1],
    [pending, false, true, false, 1],
  ])(
    "access %s, driver needed %s, installed %s: enabled %s",
    async (access, needed, installed, enabled, allows) => {
      mount({
        check_microphone_access: access,
        check_need_oru_mic: needed,
        check_oru_mic: installed,
      });
      await tick(0);
      expect(allSet().disabled).toBe(!enabled);
      expect(allowButtons()).toHaveLength(allows);
      expect(screen.queryByText("Audio Driver") !== null).toBe(needed === true);
    },
  );

  it("starts exactly once and keeps every button disabled", async () => {
    mount({ check_microphone_access: "Authorized", start_orupa: pending });
    await tick(0);
    fireEvent.click(allSet());
    fireEvent.click(allSet());
    await tick(0);
    fireEvent.click(allSet());
    expect(oru.named("start_orupa")).toHaveLength(1);
    expect(oru.named("start_orupa")[0].args).toBeUndefined();
    expect(allSet().disabled).toBe(true);
    oru.named("start_orupa")[0].resolve(false);
    await tick(POLL_INTERVAL_MS * 3);
    expect(allSet().disabled).toBe(true);
    expect(oru.named("start_orupa")).toHaveLength(1);
  });
});

describe("QuickstartPage requests", () => {
  it("stores the answer of a request and disables buttons while it runs", async () => {
    mount({ request_microphone_access: pending });
    await tick(0);
    fireEvent.click(allowButtons()[0]);
    await tick(0);
    expect((allowButtons()[0] as HTMLButtonElement).disabled).toBe(true);
    oru.named("request_microphone_access")[0].resolve("Authorized");
    await tick(0);
    expect(allowButtons()).toHaveLength(0);
    expect(allSet().disabled).toBe(false);
  });

  it("resets access and logs to the console when a request fails", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    mount({ check_microphone_access: pending, request_microphone_access: new Error("no mic") });
    await tick(0);
    fireEvent.click(allowButtons()[0]);
    await tick(0);
    expect(error).toHaveBeenCalledWith("no mic");
    expect((allowButtons()[0] as HTMLButtonElement).disabled).toBe(false);
    expect(allSet().disabled).toBe(true);
  });

  it("re-checks the driver after installing it", async () => {
    mount({ check_microphone_access: "Authorized", check_oru_mic: false, check_need_oru_mic: true });
    await tick(0);
    expect(allSet().disabled).toBe(true);
    answers.check_oru_mic = true;
    oru.calls = [];
    fireEvent.click(allowButtons()[0]);
    await tick(0);
    expect(oru.commands().slice(0, 2)).toEqual(["install_oru_mic", "check_oru_mic"]);
    expect(allSet().disabled).toBe(false);
  });
});
