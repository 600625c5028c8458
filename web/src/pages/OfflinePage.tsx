import Box from "@mui/material/Box";
import { useEffect } from "react";

import { invoke } from "../bridge";
import "./offline.css";

export const RETRY_DELAY_MS = 3000;

export default function OfflinePage() {
  // One attempt at a time: the next one is scheduled 3 s after the previous answer, never on a
  // fixed period, so a slow online check cannot make attempts overlap.
  useEffect(() => {
    let gone = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const attempt = async () => {
      timer = undefined;
      let online = false;
      try {
        online = (await invoke<boolean>("start_orupa")) === true;
      } catch {
        online = false;
      }
      if (!gone && !online) timer = setTimeout(attempt, RETRY_DELAY_MS);
    };
    timer = setTimeout(attempt, RETRY_DELAY_MS);
    return () => {
      gone = true;
      if (timer !== undefined) clearTimeout(timer);
    };
  }, []);

  return (
    <Box
      sx={{
        backgroundColor: "white",
        display: "flex",
        flexDirection: "column",
        alignItems: "center",
        justifyContent: "center",
        color: "#50acee",
        height: "100vh",
        width: "100vw",
        fontFamily:
          "-apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, Helvetica, Arial, sans-serif, 'Apple Color Emoji', 'Segoe UI Emoji', 'Segoe UI Symbol'",
        overflow: "hidden",
      }}
    >
      <h1>You are currently in offline mode</h1>
      <h3>Trying to reconnect</h3>
      <div className="lds-ring" role="progressbar">
        <div />
        <div />
        <div />
        <div />
      </div>
    </Box>
  );
}
