import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { installFakeOru, type FakeOru } from "../test/fakeOru";
import OfflinePage, { RETRY_DELAY_MS } from "./OfflinePage";

let oru: FakeOru;

const tick = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

const attempts = () => oru.named("start_orupa");

beforeEach(() => {
  vi.useFakeTimers();
  oru = installFakeOru("offline");
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.oru;
});

describe("OfflinePage", () => {
  it("shows the offline texts", () => {
    render(<OfflinePage />);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe(
      "You are currently in offline mode",
    );
    expect(screen.getByRole("heading", { level: 3 }).textContent).toBe("Trying to reconnect");
  });

  it("retries 3 s after each answer, one attempt at a time, until online", async () => {
    render(<OfflinePage />);
    await tick(RETRY_DELAY_MS - 1);
    expect(attempts()).toHaveLength(0);
    await tick(1);
    expect(attempts()).toHaveLength(1);
    expect(attempts()[0].args).toBeUndefined();

    // A slow online check: nothing overlaps it.
    await tick(RETRY_DELAY_MS * 4);
    expect(attempts()).toHaveLength(1);
    attempts()[0].resolve(false);
    await tick(RETRY_DELAY_MS - 1);
    expect(attempts()).toHaveLength(1);
    await tick(1);
    expect(attempts()).toHaveLength(2);

    // A failed call counts as offline.
    attempts()[1].reject("boom");
    await tick(RETRY_DELAY_MS);
    expect(attempts()).toHaveLength(3);

    attempts()[2].resolve(true);
    await tick(RETRY_DELAY_MS * 10);
    expect(attempts()).toHaveLength(3);
  });

  it.each([
    ["while a retry is scheduled", false],
    ["while an attempt runs", true],
  ])("makes no further attempt after going away %s", async (_, during) => {
    const view = render(<OfflinePage />);
    await tick(RETRY_DELAY_MS);
    expect(attempts()).toHaveLength(1);
    if (!during) {
      attempts()[0].resolve(false);
      await tick(0);
    }
    view.unmount();
    if (during) attempts()[0].resolve(false);
    await tick(RETRY_DELAY_MS * 5);
    expect(attempts()).toHaveLength(1);
  });
});
