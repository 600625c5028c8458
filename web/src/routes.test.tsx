import { act, cleanup, render, screen } from "@testing-library/react";
import { createMemoryRouter, RouterProvider } from "react-router";
import { afterEach, describe, expect, it, vi } from "vitest";

import { invoke } from "./bridge";
import { Providers } from "./Root";
import { routes } from "./routes";
import { installFakeOru } from "./test/fakeOru";

afterEach(() => {
  cleanup();
  delete window.oru;
});

async function open(path: string, label: string) {
  installFakeOru(label);
  const router = createMemoryRouter(routes, { initialEntries: [path] });
  render(
    <Providers>
      <RouterProvider router={router} />
    </Providers>,
  );
  await act(async () => undefined);
  return router;
}

describe("routes", () => {
  it.each([
    ["/", "/quickstart", "Quick Setup"],
    ["/quickstart", "/quickstart", "Quick Setup"],
    ["/offline", "/offline", "You are currently in offline mode"],
  ])("%s shows %s", async (path, location, text) => {
    const router = await open(path, "quickstart");
    expect(router.state.location.pathname).toBe(location);
    expect(screen.getByText(text)).toBeTruthy();
  });

  it("mounts the auxiliary page at /aux, blank until a set arrives", async () => {
    await open("/aux", "aux-1");
    expect(window.oru && (window.oru as unknown as { listening(e: string): number }).listening("aux_window_set")).toBe(1);
  });

  it("shows the router's not-found view for any other path", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    await open("/nowhere", "quickstart");
    expect(screen.getByText(/404/)).toBeTruthy();
  });
});

describe("bridge", () => {
  it("rejects instead of throwing where the page API is missing", async () => {
    await expect(invoke("get_version")).rejects.toThrow("the page API is not available");
  });
});
