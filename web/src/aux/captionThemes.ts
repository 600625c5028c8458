export type CaptionThemeKey = "oceanBlue" | "starryNight" | "fog" | "charcoal";

export interface CaptionTheme {
  containerBackground: string;
  solidBackground: string;
}

export const captionThemes: Record<CaptionThemeKey, CaptionTheme> = {
  oceanBlue: {
    containerBackground:
      "linear-gradient(118deg, rgba(23, 95, 161, 0.96) -2.39%, rgba(17, 28, 54, 0.96) 52.25%)",
    solidBackground: "linear-gradient(118deg, rgb(23, 95, 161) -2.39%, rgb(17, 28, 54) 52.25%)",
  },
  starryNight: {
    containerBackground:
      "linear-gradient(118deg, rgba(36, 57, 73, 0.96) -2.39%, rgba(17, 28, 50, 0.96) 52.25%)",
    solidBackground: "linear-gradient(118deg, rgb(36, 57, 73) -2.39%, rgb(17, 28, 50) 52.25%)",
  },
  fog: {
    containerBackground:
      "linear-gradient(125deg, rgba(60, 64, 66, 0.96) 17.28%, rgba(46, 48, 49, 0.96) 55.43%)",
    solidBackground: "linear-gradient(125deg, rgb(60, 64, 66) 17.28%, rgb(46, 48, 49) 55.43%)",
  },
  charcoal: {
    containerBackground:
      "linear-gradient(125deg, rgba(41, 44, 46, 0.85) 17.28%, rgba(30, 32, 32, 0.85) 55.43%)",
    solidBackground: "linear-gradient(125deg, rgb(41, 44, 46) 17.28%, rgb(30, 32, 32) 55.43%)",
  },
};

export const captionThemeKeys: CaptionThemeKey[] = ["oceanBlue", "starryNight", "fog", "charcoal"];

// A theme key from props that names no theme falls back to the first, instead of an unstyled panel.
export function themeFor(key: unknown): CaptionTheme {
  return captionThemes[key as CaptionThemeKey] ?? captionThemes.oceanBlue;
}
