import { createTheme } from "@mui/material/styles";

export const oru = {
  blue: "#50ACEE",
  blue1: "#0679B4",
  blue2: "#50ACED",
  grey5: "#778290",
  black: "#000000",
  gradientBlue:
    "radial-gradient(79.06% 92.21% at 0% 0%, rgba(134, 190, 255, 0.983696) 0%, rgba(134, 205, 255, 0.983696) 0.01%, #50ACED 100%)",
} as const;

export type OruPalette = typeof oru;

// Keyboard focus shows as a ring outside the control, in a colour the page sets for its own
// background (--oru-focus-ring): near black on the light pages, white on the dark panels. Both keep
// at least 3:1 against what surrounds them.
export const focusRing = {
  outline: "2px solid var(--oru-focus-ring, #0F0F0F)",
  outlineOffset: "2px",
} as const;

declare module "@mui/material/styles" {
  interface Palette {
    oru: OruPalette;
  }
  interface PaletteOptions {
    oru?: OruPalette;
  }
}

const fontFamily = [
  "Source Sans Pro",
  "-apple-system",
  "BlinkMacSystemFont",
  '"Segoe UI"',
  "Roboto",
  '"Helvetica Neue"',
  "Arial",
  "sans-serif",
  '"Apple Color Emoji"',
  '"Segoe UI Emoji"',
  '"Segoe UI Symbol"',
].join(",");

export const appTheme = createTheme({
  palette: { oru },
  typography: { fontFamily },
  breakpoints: { values: { xs: 0, sm: 600, md: 900, lg: 1200, xl: 1536 } },
  components: {
    MuiCssBaseline: {
      styleOverrides: {
        body: {
          margin: 0,
          fontSize: "0.875rem !important",
          lineHeight: "1.43 !important",
          color: oru.black,
        },
        small: { fontSize: "75%" },
        textarea: { fontFamily: "inherit", color: "inherit" },
        h3: { marginTop: 20, marginBottom: 10 },
        h5: { marginTop: 10, marginBottom: 10 },
        "h6 small": { fontWeight: 400, lineHeight: 1, color: "#777" },
        button: {
          color: "inherit",
          cursor: "pointer",
          "&:disabled, &[disabled]": { cursor: "default" },
        },
        a: { textDecoration: "none" },
      },
    },
    // A button's text takes the page's font, not the engine's own face for controls.
    MuiButtonBase: {
      styleOverrides: { root: { fontFamily: "inherit", "&.Mui-focusVisible": focusRing } },
    },
    MuiSlider: { styleOverrides: { thumb: { "&.Mui-focusVisible": focusRing } } },
    MuiMenuItem: {
      styleOverrides: { root: { "&.Mui-focusVisible": { ...focusRing, outlineOffset: "-2px" } } },
    },
    MuiSwitch: {
      styleOverrides: {
        colorPrimary: {
          "&.Mui-checked": { color: "#50acef" },
          "&.Mui-checked + .MuiSwitch-track": { backgroundColor: oru.blue },
        },
      },
    },
    MuiOutlinedInput: {
      styleOverrides: {
        notchedOutline: { "& legend": { borderBottom: "none" } },
        root: {
          "&.Mui-focused .MuiOutlinedInput-notchedOutline": {
            borderColor: oru.blue,
            fontWeight: 400,
          },
        },
      },
    },
    MuiFormLabel: {
      styleOverrides: {
        root: {
          borderBottom: "none",
          fontWeight: 400,
          "&.Mui-focused": { color: "#9B9B9B" },
        },
      },
    },
    MuiInputLabel: {
      styleOverrides: {
        root: {
          "&.Mui-focused": { color: oru.blue },
          "&.Mui-error": { color: "#f44336" },
        },
      },
    },
    MuiButton: {
      styleOverrides: { root: { textTransform: "none" } },
      variants: [
        {
          props: { variant: "contained", color: "primary" },
          style: {
            background: oru.blue,
            "&:hover": { background: oru.blue },
            "&.Mui-disabled": { color: "#fff", opacity: 0.3, background: oru.blue },
          },
        },
      ],
    },
    MuiIconButton: { styleOverrides: { root: { padding: "4px 12px" } } },
    MuiListItemIcon: { styleOverrides: { root: { minWidth: 44 } } },
    MuiRadio: {
      styleOverrides: {
        root: { color: oru.blue, "&.Mui-checked.MuiRadio-colorSecondary": { color: oru.blue } },
      },
    },
  },
});
