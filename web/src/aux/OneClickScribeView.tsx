import ChatBubbleOutlineIcon from "@mui/icons-material/ChatBubbleOutlineOutlined";
import CloseIcon from "@mui/icons-material/Close";
import HeadsetMicOutlinedIcon from "@mui/icons-material/HeadsetMicOutlined";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import IconButton from "@mui/material/IconButton";
import { keyframes } from "@mui/material/styles";
import { useEffect } from "react";

import { closeAuxWindow, enableWindowDragging, sendAuxWindowMessage } from "./auxApi";
import { themeFor } from "./captionThemes";

export interface OneClickScribeProps {
  optionsText?: {
    live?: string;
    headerText?: string;
    report?: string;
    remove?: string;
    removeUnderText?: string;
  };
  currentTheme?: string;
}

const glow = keyframes`
  0%, 100% { transform: scale(1); }
  50% { transform: scale(1.4); }
`;

export function GlowingDot() {
  return (
    <Box
      component="span"
      sx={{
        display: "inline-block",
        width: 6,
        height: 6,
        borderRadius: "50%",
        backgroundColor: "#009778",
        animation: `${glow} 2s ease-in-out infinite`,
      }}
    />
  );
}

const wideButton = {
  width: { xs: 279, sm: 343 },
  borderRadius: "999px",
  padding: "12px 24px",
  color: "white",
  fontSize: 18,
  boxShadow: "none",
};

export default function OneClickScribeView({ optionsText = {}, currentTheme }: OneClickScribeProps) {
  useEffect(() => {
    enableWindowDragging(true);
    return () => enableWindowDragging(false);
  }, []);

  const send = (msg: string) => {
    sendAuxWindowMessage({ msg });
    closeAuxWindow();
  };

  return (
    <Box
      sx={{
        position: "relative",
        width: "100vw",
        height: "100vh",
        display: "flex",
        flexDirection: "column",
        alignItems: "center",
        padding: "24px 16px",
        gap: "16px",
        borderRadius: "6px",
        border: "1px solid rgba(255, 255, 255, 0.12)",
        boxShadow: "0 4px 24px rgba(0, 0, 0, 0.25)",
        background: themeFor(currentTheme).containerBackground,
      }}
    >
      <IconButton
        aria-label="close"
        onClick={closeAuxWindow}
        sx={{ position: "absolute", top: 8, right: 8, color: "rgba(255, 255, 255, 0.64)" }}
      >
        <CloseIcon />
      </IconButton>
      <Box sx={{ padding: "0 48px", display: "flex", flexDirection: "column", alignItems: "center", gap: "12px" }}>
        <Box
          sx={{
            border: "1px solid rgba(0, 151, 120, 0.24)",
            borderRadius: "999px",
            padding: "2px 10px",
            fontSize: 14,
            fontWeight: 600,
            color: "#009778",
            display: "flex",
            alignItems: "center",
            gap: "6px",
          }}
        >
          {optionsText.live} <GlowingDot />
        </Box>
        <Box
          sx={{
            width: 48,
            height: 48,
            borderRadius: "50%",
            backgroundColor: "#009778",
            display: "flex",
            alignItems: "center",
            justifyContent: "center",
          }}
        >
          <HeadsetMicOutlinedIcon sx={{ color: "white" }} />
        </Box>
      </Box>
      <Box sx={{ fontSize: 20, fontWeight: 600, color: "rgba(255, 255, 255, 0.8)", textAlign: "center" }}>
        {optionsText.headerText}
      </Box>
      <Button
        sx={{ ...wideButton, border: "1px solid #006651", gap: "8px" }}
        onClick={() => send("report-issue")}
      >
        <ChatBubbleOutlineIcon titleAccess="chat bubble" />
        {optionsText.report}
      </Button>
      <Box sx={{ width: "100%", height: "1px", backgroundColor: "rgba(255, 255, 255, 0.12)" }} />
      <Button
        sx={{ ...wideButton, backgroundColor: "rgba(222, 66, 62, 0.32)" }}
        onClick={() => send("remove-scribe")}
      >
        {optionsText.remove}
      </Button>
      <Box sx={{ fontSize: 14, fontWeight: 600, color: "rgba(255, 255, 255, 0.64)", textAlign: "center" }}>
        {optionsText.removeUnderText}
      </Box>
    </Box>
  );
}
