import { useEffect, useState } from "react";

import { currentLabel, listen, type Unlisten } from "../bridge";
import { setAuxWindowId } from "./auxApi";
import ConversationSettingsView from "./ConversationSettingsView";
import ExampleAuxView from "./ExampleAuxView";
import OneClickScribeView from "./OneClickScribeView";

interface AuxWindowSetPayload {
  variant?: string;
  props?: unknown;
  id?: string;
  label?: string;
}

interface Shown {
  variant: string;
  props: unknown;
  // Each accepted set mounts its view afresh, so no local choice outlives an opening.
  generation: number;
}

type ViewProps = Record<string, unknown>;

export default function AuxWindowPage() {
  const [shown, setShown] = useState<Shown>({ variant: "none", props: undefined, generation: 0 });

  // Every panel is dark, its lists' pop-overs too (they sit outside the view, under the body).
  useEffect(() => {
    document.documentElement.style.setProperty("--oru-focus-ring", "#FFFFFF");
  }, []);

  useEffect(() => {
    let gone = false;
    let unlisten: Unlisten | undefined;
    listen<AuxWindowSetPayload>("aux_window_set", ({ payload }) => {
      if (!payload || payload.label === undefined || payload.label !== currentLabel()) {
        console.log("received set for another window, ignoring");
        return;
      }
      setAuxWindowId(payload.id);
      setShown((prev) => ({
        variant: payload.variant ?? "none",
        props: payload.props,
        generation: prev.generation + 1,
      }));
    }).then(
      (u) => {
        if (gone) u();
        else unlisten = u;
      },
      (e) => console.error(e),
    );
    return () => {
      gone = true;
      unlisten?.();
    };
  }, []);

  const props = (shown.props ?? {}) as ViewProps;
  switch (shown.variant) {
    case "example":
      return <ExampleAuxView key={shown.generation} {...props} />;
    case "conversationSettings":
      return <ConversationSettingsView key={shown.generation} {...(props as Record<string, never>)} />;
    case "oneClickScribe":
      return <OneClickScribeView key={shown.generation} {...(props as Record<string, never>)} />;
    default:
      return null;
  }
}
