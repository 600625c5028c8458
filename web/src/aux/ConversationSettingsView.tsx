import CloseIcon from "@mui/icons-material/Close";
import GraphicEqIcon from "@mui/icons-material/GraphicEq";
import LanguageIcon from "@mui/icons-material/Language";
import PeopleOutlineIcon from "@mui/icons-material/PeopleOutlineOutlined";
import RecordVoiceOverOutlinedIcon from "@mui/icons-material/RecordVoiceOverOutlined";
import SpellcheckIcon from "@mui/icons-material/Spellcheck";
import TranslateIcon from "@mui/icons-material/Translate";
import VisibilityOffOutlinedIcon from "@mui/icons-material/VisibilityOffOutlined";
import Box from "@mui/material/Box";
import CircularProgress from "@mui/material/CircularProgress";
import IconButton from "@mui/material/IconButton";
import type { ReactNode } from "react";
import { useEffect, useState } from "react";

import { listen, type Unlisten } from "../bridge";
import { closeAuxWindow, enableWindowDragging, sendAuxWindowMessage } from "./auxApi";
import { themeFor } from "./captionThemes";
import {
  CaptionStylePicker,
  FontSizeControl,
  OptionDropdown,
  SettingsSwitch,
  ThemePicker,
} from "./controls";

export interface ConversationSettingsProps {
  optionsText?: {
    fontSize?: string;
    conversationMode?: { title?: string; public?: string; private?: string };
    spokenLanguages?: { title?: string; languages?: string[] };
    translationLanguages?: { title?: string; stopTranslation?: string; languages?: string[] };
    voices?: { title?: string; voices?: string[]; placeHolderText?: string };
    scribeCorrectionMode?: { title?: string; fast?: string; accruate?: string };
    curseWordFilter?: string;
    speakerId?: { title?: string; beta?: string };
    themes?: { title?: string; themes?: string[] };
    captionStyle?: { title?: string; options?: string[] };
  };
  currentSelections?: {
    fontSize?: number;
    conversationMode?: string;
    spokenLanguage?: string;
    translationLanguage?: string;
    voicePersonality?: string;
    scribeCorrectionMode?: string;
    theme?: string;
    captionStyle?: string;
    isAbleToTranslate?: boolean;
    isScribeInSession?: boolean;
    isPremiumUser?: boolean;
    isCurseWordHidden?: boolean;
    isSpeakerIdEnabled?: boolean;
  };
}

interface SpeakerIdToggled {
  "mono-segmentation"?: boolean;
  nats?: boolean;
}

const titleIcon = { fontSize: 16, color: "rgba(255, 255, 255, 0.64)" };

function Divider() {
  // Fixed: in a column that overflows and scrolls, an empty box would shrink to nothing.
  return (
    <Box
      sx={{ width: "100%", height: "1px", flexShrink: 0, backgroundColor: "rgba(255, 255, 255, 0.12)" }}
    />
  );
}

function SwitchRow({ icon, label, children }: { icon: ReactNode; label: ReactNode; children: ReactNode }) {
  return (
    <Box sx={{ width: "100%", display: "flex", alignItems: "center", justifyContent: "space-between" }}>
      <Box
        sx={{
          display: "flex",
          alignItems: "center",
          gap: "8px",
          fontSize: 14,
          fontWeight: 600,
          color: "rgba(255, 255, 255, 0.8)",
        }}
      >
        {icon}
        {label}
      </Box>
      {children}
    </Box>
  );
}

export default function ConversationSettingsView({
  optionsText = {},
  currentSelections = {},
}: ConversationSettingsProps) {
  const [curseWordFilter, setCurseWordFilter] = useState(currentSelections.isCurseWordHidden ? 2 : 0);
  const [speakerId, setSpeakerId] = useState(currentSelections.isSpeakerIdEnabled === true);
  const [waiting, setWaiting] = useState(false);
  const [theme, setTheme] = useState(currentSelections.theme ?? "oceanBlue");
  const [captionStyle, setCaptionStyle] = useState(currentSelections.captionStyle ?? "captionsBox");

  useEffect(() => {
    enableWindowDragging(true);
    return () => enableWindowDragging(false);
  }, []);

  useEffect(() => {
    let gone = false;
    let unlisten: Unlisten | undefined;
    listen<SpeakerIdToggled | null | undefined>("speaker_id_toggled", ({ payload }) => {
      if (payload) setSpeakerId(payload["mono-segmentation"] === true && payload.nats === true);
      setWaiting(false);
    }).then(
      (u) => {
        if (gone) u();
        else unlisten = u;
      },
      () => undefined,
    );
    return () => {
      gone = true;
      unlisten?.();
    };
  }, []);

  const listColour = themeFor(theme).solidBackground;
  const t = optionsText;
  const s = currentSelections;

  return (
    <Box
      sx={{
        position: "relative",
        width: "100vw",
        height: "100vh",
        borderRadius: "12px",
        background: themeFor(theme).containerBackground,
        cursor: "pointer",
        display: "flex",
        flexDirection: "column",
      }}
    >
      <IconButton
        aria-label="close"
        onClick={closeAuxWindow}
        sx={{ position: "absolute", top: 8, right: 8, color: "rgba(255, 255, 255, 0.64)" }}
      >
        <CloseIcon />
      </IconButton>
      <Box
        data-testid="settings-column"
        sx={{
          flex: 1,
          border: "1px solid rgba(255, 255, 255, 0.12)",
          borderRadius: "8px",
          padding: "24px",
          display: "flex",
          flexDirection: "column",
          alignItems: "center",
          gap: "24px",
          overflowX: "hidden",
          overflowY: "auto",
          // The engine's own scroll bar styles only: where the standard scrollbar-width is set,
          // newer engines ignore these and draw a bar of their own width.
          "&::-webkit-scrollbar": { width: 0, height: 0 },
          "&:hover::-webkit-scrollbar": { width: "10px" },
          "&::-webkit-scrollbar-thumb": { background: "rgba(255, 255, 255, 0.12)", borderRadius: "5px" },
        }}
      >
        <Box sx={{ fontWeight: 700, fontSize: 16, color: "rgba(255, 255, 255, 0.8)" }}>Settings</Box>
        <FontSizeControl
          title={t.fontSize}
          fontSize={s.fontSize ?? 16}
          onChangeFontSize={(size) => sendAuxWindowMessage({ msg: "setFontSize", value: size })}
        />
        <Divider />
        <OptionDropdown
          title={t.conversationMode?.title}
          icon={<PeopleOutlineIcon sx={titleIcon} />}
          currentSelection={s.conversationMode}
          options={[t.conversationMode?.public ?? "", t.conversationMode?.private ?? ""]}
          handlePickOption={(o) => sendAuxWindowMessage({ msg: "setConversationMode", value: o })}
          currentThemeColor={listColour}
        />
        <OptionDropdown
          title={t.spokenLanguages?.title}
          icon={<LanguageIcon sx={titleIcon} />}
          currentSelection={s.spokenLanguage}
          options={t.spokenLanguages?.languages ?? []}
          handlePickOption={(o) => sendAuxWindowMessage({ msg: "setSpokenLanguage", value: o })}
          currentThemeColor={listColour}
        />
        {s.isAbleToTranslate === true && (
          <OptionDropdown
            title={t.translationLanguages?.title}
            icon={<TranslateIcon sx={titleIcon} />}
            currentSelection={s.translationLanguage}
            options={t.translationLanguages?.languages ?? []}
            handlePickOption={(o) => sendAuxWindowMessage({ msg: "setTranslateLanguage", value: o })}
            currentThemeColor={listColour}
            isTranslationPopover
            stopTranslationText={t.translationLanguages?.stopTranslation}
          />
        )}
        <OptionDropdown
          title={t.voices?.title}
          icon={<RecordVoiceOverOutlinedIcon sx={titleIcon} />}
          currentSelection={s.voicePersonality}
          options={t.voices?.voices ?? []}
          handlePickOption={(o) => sendAuxWindowMessage({ msg: "setVoice", value: o })}
          currentThemeColor={listColour}
          isVoicePopover
          placeHolderVoiceText={t.voices?.placeHolderText}
        />
        {s.isScribeInSession === true && (
          <OptionDropdown
            title={t.scribeCorrectionMode?.title}
            icon={<SpellcheckIcon sx={titleIcon} />}
            currentSelection={s.scribeCorrectionMode}
            options={[t.scribeCorrectionMode?.fast ?? "", t.scribeCorrectionMode?.accruate ?? ""]}
            handlePickOption={(o) => sendAuxWindowMessage({ msg: "setConversationMode", value: o })}
            currentThemeColor={listColour}
          />
        )}
        <Divider />
        <SwitchRow icon={<VisibilityOffOutlinedIcon sx={titleIcon} />} label={t.curseWordFilter}>
          <SettingsSwitch
            label="curse words"
            checked={curseWordFilter === 2}
            onChange={() => {
              const next = curseWordFilter === 2 ? 0 : 2;
              setCurseWordFilter(next);
              sendAuxWindowMessage({ msg: "setCurseWordFilter", value: next });
            }}
          />
        </SwitchRow>
        {s.isPremiumUser === true && (
          <SwitchRow
            icon={<GraphicEqIcon sx={{ fontSize: 16, color: "#c86dd7" }} />}
            label={
              <>
                {t.speakerId?.title}
                <Box
                  component="span"
                  sx={{
                    borderRadius: "999px",
                    padding: "0 8px",
                    fontSize: 12,
                    backgroundColor: "rgba(255, 255, 255, 0.08)",
                  }}
                >
                  {t.speakerId?.beta}
                </Box>
              </>
            }
          >
            {waiting ? (
              <CircularProgress size={18} sx={{ color: "rgba(255, 255, 255, 0.32)" }} />
            ) : (
              <SettingsSwitch
                label="speaker identification"
                checked={speakerId}
                onChange={() => {
                  setWaiting(true);
                  sendAuxWindowMessage({ msg: "toggleSpeakerId", value: !speakerId });
                }}
              />
            )}
          </SwitchRow>
        )}
        <Divider />
        <ThemePicker
          title={t.themes?.title}
          options={t.themes?.themes}
          currentTheme={theme}
          handlePickOption={(key) => {
            setTheme(key);
            sendAuxWindowMessage({ msg: "setTheme", value: key });
          }}
        />
        <CaptionStylePicker
          title={t.captionStyle?.title}
          options={t.captionStyle?.options}
          currentStyle={captionStyle}
          handlePickOption={(key) => {
            setCaptionStyle(key);
            sendAuxWindowMessage({ msg: "setCaptionStyle", value: key });
            closeAuxWindow();
          }}
        />
      </Box>
    </Box>
  );
}
