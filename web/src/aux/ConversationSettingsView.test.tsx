import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import { Providers } from "../Root";
import { installFakeOru, type FakeOru } from "../test/fakeOru";
import ConversationSettingsView, { type ConversationSettingsProps } from "./ConversationSettingsView";
import { setAuxWindowId } from "./auxApi";

let oru: FakeOru;
const id = "aux_window_x";

const optionsText = {
  fontSize: "Font size",
  conversationMode: { title: "Conversation", public: "Public", private: "Private" },
  spokenLanguages: { title: "Spoken", languages: ["English", "French"] },
  translationLanguages: {
    title: "Translate",
    stopTranslation: "Stop translating",
    languages: ["None", "German", "Spanish"],
  },
  voices: { title: "Voice", voices: ["Ada", "Bob", "Cy"], placeHolderText: "Pick a voice" },
  scribeCorrectionMode: { title: "Correction", fast: "Fast", accruate: "Accurate" },
  curseWordFilter: "Hide curse words",
  speakerId: { title: "Speaker ID", beta: "Beta" },
  themes: { title: "Theme", themes: ["Ocean", "Night", "Fog", "Coal"] },
  captionStyle: { title: "Captions", options: ["Box", "Floating"] },
};

function selections(over: Partial<NonNullable<ConversationSettingsProps["currentSelections"]>> = {}) {
  return {
    fontSize: 20,
    conversationMode: "Public",
    spokenLanguage: "English",
    translationLanguage: "",
    voicePersonality: "",
    scribeCorrectionMode: "Fast",
    theme: "oceanBlue",
    captionStyle: "captionsBox",
    isAbleToTranslate: true,
    isScribeInSession: false,
    isPremiumUser: true,
    isCurseWordHidden: true,
    isSpeakerIdEnabled: false,
    ...over,
  };
}

async function mount(over = {}) {
  oru = installFakeOru("aux-1", () => null);
  setAuxWindowId(id);
  const view = render(
    <Providers>
      <ConversationSettingsView optionsText={optionsText} currentSelections={selections(over)} />
    </Providers>,
  );
  await act(async () => undefined);
  return view;
}

const messages = () => oru.emitted.map((e) => e.payload);

afterEach(() => {
  cleanup();
  delete window.oru;
});

describe("ConversationSettingsView", () => {
  it("shows only the rows its flags allow", async () => {
    await mount({ isAbleToTranslate: false, isScribeInSession: false, isPremiumUser: false });
    for (const hidden of ["Translate", "Correction", "Speaker ID"])
      expect(screen.queryByText(hidden)).toBeNull();
    for (const shown of ["Settings", "Conversation", "Spoken", "Voice", "Hide curse words", "Theme", "Captions"])
      expect(screen.getByText(shown)).toBeTruthy();
  });

  it("toggles the curse-word filter between 2 and 0", async () => {
    await mount({ isCurseWordHidden: true });
    const sw = screen.getByRole("switch", { name: "curse words" });
    for (let i = 0; i < 3; i++) fireEvent.click(sw);
    expect(messages()).toEqual([0, 2, 0].map((value) => ({ msg: "setCurseWordFilter", value })));
  });

  it("asks for speaker identification and waits for the web app's answer", async () => {
    await mount({ isSpeakerIdEnabled: false });
    fireEvent.click(screen.getByRole("switch", { name: "speaker identification" }));
    expect(screen.queryByRole("switch", { name: "speaker identification" })).toBeNull();
    expect(screen.getByRole("progressbar")).toBeTruthy();
    act(() => oru.fire("speaker_id_toggled", { "mono-segmentation": true, nats: true }));
    const sw = screen.getByRole("switch", { name: "speaker identification" });
    expect(sw.getAttribute("aria-checked")).toBe("true");
    fireEvent.click(sw);
    // No payload: waiting ends and the switch stays as it was.
    act(() => oru.fire("speaker_id_toggled", null));
    expect(
      screen.getByRole("switch", { name: "speaker identification" }).getAttribute("aria-checked"),
    ).toBe("true");
    expect(messages()).toEqual([
      { msg: "toggleSpeakerId", value: true },
      { msg: "toggleSpeakerId", value: false },
    ]);
  });

  it("offers translation entries as the choice changes", async () => {
    await mount({ translationLanguage: "" });
    const control = screen.getByText("Translate").parentElement!.parentElement!;
    const button = within(control).getByRole("button");
    expect(within(control).getByTestId("dropdown-label").textContent).toBe("None");
    const entries = () => screen.getAllByRole("menuitem").map((e) => e.textContent);

    fireEvent.click(button);
    expect(entries()).toEqual(["German", "Spanish"]);
    fireEvent.click(screen.getByText("Spanish"));
    fireEvent.click(button);
    expect(entries()).toEqual(["Stop translating", "German", "Spanish"]);
    fireEvent.click(screen.getByText("Stop translating"));
    expect(within(control).getByTestId("dropdown-label").textContent).toBe("None");
    expect(messages()).toEqual([
      { msg: "setTranslateLanguage", value: "Spanish" },
      { msg: "setTranslateLanguage", value: "" },
    ]);
  });

  it("never offers the voice on show", async () => {
    await mount({ voicePersonality: "" });
    const control = screen.getByText("Voice").parentElement!.parentElement!;
    expect(within(control).getByTestId("dropdown-label").textContent).toBe("Pick a voice");
    fireEvent.click(within(control).getByRole("button"));
    fireEvent.click(screen.getByText("Bob"));
    fireEvent.click(within(control).getByRole("button"));
    expect(screen.getAllByRole("menuitem").map((e) => e.textContent)).toEqual(["Ada", "Cy"]);
    expect(messages()).toEqual([{ msg: "setVoice", value: "Bob" }]);
  });

  it.each([
    ["larger", 60, 60],
    ["smaller", 13, 13],
    ["larger", 20, 21],
    ["smaller", 20, 19],
  ])("the %s button at %i sends %i", async (button, size, sent) => {
    await mount({ fontSize: size });
    fireEvent.click(screen.getByLabelText(button));
    expect(messages()).toEqual([{ msg: "setFontSize", value: sent }]);
  });

  it("a caption style closes the window; a theme only sends", async () => {
    await mount();
    fireEvent.click(screen.getByText("Fog"));
    expect(oru.commands()).toEqual([]);
    fireEvent.click(screen.getByText("Floating"));
    expect(messages()).toEqual([
      { msg: "setTheme", value: "fog" },
      { msg: "setCaptionStyle", value: "floatingCaptions" },
    ]);
    expect(oru.named("close_aux_window_by_id").map((c) => c.args)).toEqual([{ id }]);
  });
});
