import AddIcon from "@mui/icons-material/Add";
import ClosedCaptionIcon from "@mui/icons-material/ClosedCaption";
import KeyboardArrowDownIcon from "@mui/icons-material/KeyboardArrowDown";
import KeyboardArrowUpIcon from "@mui/icons-material/KeyboardArrowUp";
import PaletteIcon from "@mui/icons-material/Palette";
import RemoveIcon from "@mui/icons-material/Remove";
import TextFieldsIcon from "@mui/icons-material/TextFields";
import Box from "@mui/material/Box";
import ButtonBase from "@mui/material/ButtonBase";
import MenuItem from "@mui/material/MenuItem";
import MenuList from "@mui/material/MenuList";
import Popover from "@mui/material/Popover";
import Slider from "@mui/material/Slider";
import type { ReactNode } from "react";
import { useRef, useState } from "react";

import type { CaptionThemeKey } from "./captionThemes";
import captionBox from "./previews/caption_box.svg";
import captionFloating from "./previews/caption_floating.svg";
import charcoal from "./previews/charcoal.svg";
import fog from "./previews/fog.svg";
import oceanBlue from "./previews/ocean_blue.svg";
import starryNight from "./previews/starry_night.svg";

export const minFontSize = 13;
export const maxFontSize = 60;
export const fontSizeStep = 1;

const smallIcon = { fontSize: 16, color: "rgba(255, 255, 255, 0.64)" };

export function ControlTitle({ icon, children }: { icon?: ReactNode; children: ReactNode }) {
  return (
    <Box
      sx={{
        display: "flex",
        alignItems: "center",
        gap: "8px",
        fontSize: 14,
        fontWeight: 600,
        color: "rgba(255, 255, 255, 0.64)",
      }}
    >
      {icon}
      <span>{children}</span>
    </Box>
  );
}

const roundButton = {
  width: 32,
  height: 32,
  borderRadius: "50%",
  backgroundColor: "rgba(255, 255, 255, 0.08)",
  color: "white",
};

export function FontSizeControl({
  title,
  fontSize,
  onChangeFontSize,
}: {
  title?: string;
  fontSize: number;
  onChangeFontSize: (size: number) => void;
}) {
  const [size, setSize] = useState(fontSize);
  const change = (next: number) => {
    setSize(next);
    onChangeFontSize(next);
  };
  return (
    <Box sx={{ width: "100%" }}>
      <ControlTitle icon={<TextFieldsIcon sx={smallIcon} />}>{`${title ?? ""} • ${size}`}</ControlTitle>
      <Box sx={{ display: "flex", alignItems: "center", gap: "12px", marginTop: "8px" }}>
        <ButtonBase
          aria-label="smaller"
          sx={roundButton}
          onClick={() => change(Math.max(size - 1, minFontSize))}
        >
          <RemoveIcon sx={{ fontSize: 16 }} />
        </ButtonBase>
        <Slider
          aria-label="font size"
          min={minFontSize}
          max={maxFontSize}
          step={fontSizeStep}
          value={size}
          onChange={(_, v) => change(v as number)}
          sx={{ color: "#1496F2", flex: 1 }}
        />
        <ButtonBase
          aria-label="larger"
          sx={roundButton}
          onClick={() => change(Math.min(size + 1, maxFontSize))}
        >
          <AddIcon sx={{ fontSize: 16 }} />
        </ButtonBase>
      </Box>
    </Box>
  );
}

export function OptionDropdown({
  title,
  icon,
  currentSelection,
  options,
  handlePickOption,
  currentThemeColor,
  isVoicePopover,
  placeHolderVoiceText,
  isTranslationPopover,
  stopTranslationText,
}: {
  title?: string;
  icon?: ReactNode;
  currentSelection?: string;
  options: string[];
  handlePickOption: (option: string) => void;
  currentThemeColor: string;
  isVoicePopover?: boolean;
  placeHolderVoiceText?: string;
  isTranslationPopover?: boolean;
  stopTranslationText?: string;
}) {
  const [shown, setShown] = useState(currentSelection ?? "");
  const [open, setOpen] = useState(false);
  const anchor = useRef<HTMLButtonElement>(null);

  let label = shown;
  let entries: { text: string; value: string }[] = options.map((o) => ({ text: o, value: o }));
  if (isVoicePopover) {
    if (!shown) label = placeHolderVoiceText ?? "";
    entries = entries.filter((e) => e.value !== shown);
  } else if (isTranslationPopover) {
    // The first language stands for "no translation".
    if (!shown) label = options[0] ?? "";
    entries = entries.slice(1);
    if (shown && shown !== options[0])
      entries.unshift({ text: stopTranslationText ?? "", value: "" });
  }

  const pick = (value: string) => {
    setShown(value);
    handlePickOption(value);
    setOpen(false);
  };

  return (
    <Box sx={{ width: "100%" }}>
      <ControlTitle icon={icon}>{title}</ControlTitle>
      <ButtonBase
        ref={anchor}
        onClick={() => setOpen(!open)}
        sx={{
          marginTop: "8px",
          width: "100%",
          justifyContent: "space-between",
          padding: "10px 12px",
          background: "transparent",
          border: "1px solid rgba(255, 255, 255, 0.12)",
          borderRadius: "6px",
          color: "white",
          fontSize: 14,
        }}
      >
        <span data-testid="dropdown-label">{label}</span>
        {open ? <KeyboardArrowUpIcon sx={smallIcon} /> : <KeyboardArrowDownIcon sx={smallIcon} />}
      </ButtonBase>
      <Popover
        open={open}
        anchorEl={anchor.current}
        onClose={() => setOpen(false)}
        anchorOrigin={{ vertical: "bottom", horizontal: "left" }}
        transformOrigin={{ vertical: "top", horizontal: "left" }}
        slotProps={{
          paper: {
            sx: {
              maxHeight: 300,
              width: "88vw",
              borderRadius: "8px",
              background: currentThemeColor,
              color: "white",
            },
          },
        }}
      >
        <MenuList>
          {entries.map((e) => (
            <MenuItem key={`${e.value}:${e.text}`} onClick={() => pick(e.value)}>
              {e.text}
            </MenuItem>
          ))}
        </MenuList>
      </Popover>
    </Box>
  );
}

// Two tiles a row, 178 px wide where the column has the room and narrower where it has not: a
// window of 360 px leaves the column about 300.
function tileRow(maxWidth: number) {
  return {
    display: "grid",
    gridTemplateColumns: "repeat(2, minmax(0, 178px))",
    gap: "16px",
    marginTop: "8px",
    maxWidth,
  };
}

function Tile({
  picture,
  label,
  marked,
  onClick,
}: {
  picture: string;
  label?: string;
  marked: boolean;
  onClick: () => void;
}) {
  return (
    <ButtonBase
      onClick={onClick}
      aria-pressed={marked}
      sx={{
        width: "100%",
        flexDirection: "column",
        gap: "6px",
        background: "transparent",
        borderRadius: "12px",
      }}
    >
      <Box
        component="img"
        src={picture}
        alt=""
        sx={{
          width: "100%",
          height: "auto",
          aspectRatio: "178 / 88",
          borderRadius: "10px",
          border: marked ? "2px solid #1496F2" : "2px solid rgba(0, 0, 0, 0.24)",
          boxShadow: marked ? "0 0 8px rgba(20, 150, 242, 0.8)" : "none",
        }}
      />
      <Box
        sx={{
          fontSize: 16,
          color: marked ? "white" : "rgba(255, 255, 255, 0.64)",
          fontWeight: marked ? 600 : 400,
        }}
      >
        {label}
      </Box>
    </ButtonBase>
  );
}

const themeTiles: { key: CaptionThemeKey; picture: string }[] = [
  { key: "oceanBlue", picture: oceanBlue },
  { key: "starryNight", picture: starryNight },
  { key: "fog", picture: fog },
  { key: "charcoal", picture: charcoal },
];

export function ThemePicker({
  title,
  options = [],
  currentTheme,
  handlePickOption,
}: {
  title?: string;
  options?: string[];
  currentTheme: string;
  handlePickOption: (key: CaptionThemeKey) => void;
}) {
  return (
    <Box sx={{ width: "100%" }}>
      <ControlTitle icon={<PaletteIcon sx={smallIcon} />}>{title}</ControlTitle>
      <Box sx={tileRow(372)}>
        {themeTiles.map((t, i) => (
          <Tile
            key={t.key}
            picture={t.picture}
            label={options[i]}
            marked={t.key === currentTheme}
            onClick={() => handlePickOption(t.key)}
          />
        ))}
      </Box>
    </Box>
  );
}

export type CaptionStyleKey = "captionsBox" | "floatingCaptions";

export function CaptionStylePicker({
  title,
  options = [],
  currentStyle,
  handlePickOption,
}: {
  title?: string;
  options?: string[];
  currentStyle: string;
  handlePickOption: (key: CaptionStyleKey) => void;
}) {
  const tiles: { key: CaptionStyleKey; picture: string }[] = [
    { key: "captionsBox", picture: captionBox },
    { key: "floatingCaptions", picture: captionFloating },
  ];
  return (
    <Box sx={{ width: "100%" }}>
      <ControlTitle icon={<ClosedCaptionIcon sx={smallIcon} />}>{title}</ControlTitle>
      <Box sx={tileRow(382)}>
        {tiles.map((t, i) => (
          <Tile
            key={t.key}
            picture={t.picture}
            label={options[i]}
            marked={t.key === currentStyle}
            onClick={() => handlePickOption(t.key)}
          />
        ))}
      </Box>
    </Box>
  );
}

export function SettingsSwitch({
  checked,
  onChange,
  label,
}: {
  checked: boolean;
  onChange: () => void;
  label?: string;
}) {
  return (
    <ButtonBase
      role="switch"
      aria-checked={checked}
      aria-label={label}
      onClick={onChange}
      sx={{
        width: 30,
        height: 17,
        borderRadius: "999px",
        position: "relative",
        backgroundColor: checked ? "#1496F2" : "rgba(0, 0, 0, 0.25)",
        flexShrink: 0,
      }}
    >
      <Box
        component="span"
        sx={{
          position: "absolute",
          top: 2.5,
          left: checked ? 15.5 : 2.5,
          width: 12,
          height: 12,
          borderRadius: "50%",
          backgroundColor: "white",
        }}
      />
    </ButtonBase>
  );
}
