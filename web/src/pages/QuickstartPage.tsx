import CampaignOutlinedIcon from "@mui/icons-material/CampaignOutlined";
import CheckCircleOutlineIcon from "@mui/icons-material/CheckCircleOutlineOutlined";
import MicNoneOutlinedIcon from "@mui/icons-material/MicNoneOutlined";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import Typography from "@mui/material/Typography";
import type { Theme } from "@mui/material/styles";
import type { ReactNode } from "react";
import { useEffect, useRef, useState } from "react";

import { invoke } from "../bridge";

export const POLL_INTERVAL_MS = 1000;

const iconSize = { width: 48, height: 48 };

const allowButton = (theme: Theme) => ({
  width: "80px",
  justifyContent: "center",
  flexShrink: 0,
  boxShadow: "4px 2px 12px 0px rgba(112, 144, 176, 0.25)",
  background: theme.palette.oru.gradientBlue,
  borderRadius: "999px",
  padding: "10px 16px",
  color: "#fff",
  "&:hover": {
    backgroundColor: theme.palette.oru.blue1,
    background: theme.palette.oru.blue1,
    boxShadow: "6px 3px 16px 0px rgba(112, 144, 176, 0.5)",
  },
});

function Row({ icon, label, children }: { icon: ReactNode; label: string; children: ReactNode }) {
  return (
    <Box
      sx={{
        width: "100%",
        maxWidth: 380,
        padding: "12px 20px",
        display: "flex",
        justifyContent: "space-between",
        alignItems: "center",
      }}
    >
      <Box sx={{ display: "flex", alignItems: "center", gap: "12px" }}>
        {icon}
        <Typography
          sx={{
            textAlign: "center",
            fontSize: "18px",
            fontStyle: "normal",
            fontWeight: 600,
            lineHeight: "20.34px",
          }}
        >
          {label}
        </Typography>
      </Box>
      {children}
    </Box>
  );
}

function Granted() {
  return <CheckCircleOutlineIcon data-testid="granted" sx={{ ...iconSize, color: "#02C874" }} />;
}

export default function QuickstartPage() {
  const [access, setAccess] = useState<string | undefined>(undefined);
  const [driverInstalled, setDriverInstalled] = useState<boolean | undefined>(undefined);
  const [driverNeeded, setDriverNeeded] = useState<boolean | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  const started = useRef(false);

  // A new cycle on every change of access or driver state: all three checks at once, then the two
  // repeated ones every second until both are granted. Failed checks keep the value.
  useEffect(() => {
    if (access === "Authorized" && driverInstalled === true) return;
    const checkAccess = () =>
      invoke<string>("check_microphone_access").then(setAccess, () => undefined);
    const checkDriver = () =>
      invoke<boolean>("check_oru_mic").then(setDriverInstalled, () => undefined);
    checkAccess();
    checkDriver();
    invoke<boolean>("check_need_oru_mic").then(setDriverNeeded, () => undefined);
    const timer = setInterval(() => {
      checkAccess();
      checkDriver();
    }, POLL_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [access, driverInstalled]);

  const requestAccess = async () => {
    setBusy(true);
    try {
      setAccess(await invoke<string>("request_microphone_access"));
    } catch (e) {
      console.error(e);
      setAccess(undefined);
    }
    setBusy(false);
  };

  const installDriver = async () => {
    setBusy(true);
    try {
      await invoke("install_oru_mic");
    } catch (e) {
      console.error(e);
    }
    setBusy(false);
    invoke<boolean>("check_oru_mic").then(setDriverInstalled, () => undefined);
  };

  const start = () => {
    if (started.current) return;
    started.current = true;
    setBusy(true);
    invoke("start_orupa").catch(() => undefined);
  };

  const granted = access === "Authorized";
  const allSetEnabled =
    granted &&
    driverNeeded !== undefined &&
    !(driverNeeded === true && driverInstalled !== true) &&
    !busy;

  return (
    <Box
      sx={{
        backgroundColor: "white",
        height: "100vh",
        width: "100vw",
        padding: 0,
        margin: 0,
        display: "flex",
        flexDirection: "column",
        alignItems: "center",
        justifyContent: "center",
      }}
    >
      <Typography
        variant="h2"
        sx={(theme) => ({
          color: theme.palette.oru.grey5,
          textAlign: "center",
          fontSize: 20,
          fontStyle: "normal",
          fontWeight: 600,
          lineHeight: "24px",
        })}
      >
        Quick Setup
      </Typography>
      <Typography
        variant="h1"
        sx={(theme) => ({
          alignSelf: "stretch",
          color: theme.palette.oru.black,
          fontSize: 34,
          textAlign: "center",
          marginTop: "8px",
          fontWeight: 700,
          fontStyle: "normal",
          lineHeight: "40.12px",
        })}
      >
        The following <br /> permissions are needed
      </Typography>
      {driverNeeded === true && (
        <Row icon={<CampaignOutlinedIcon sx={iconSize} />} label="Audio Driver">
          {driverInstalled === true ? (
            <Granted />
          ) : (
            <Button sx={allowButton} disabled={busy} onClick={installDriver}>
              Allow
            </Button>
          )}
        </Row>
      )}
      <Row icon={<MicNoneOutlinedIcon sx={iconSize} />} label="Microphone">
        {granted ? (
          <Granted />
        ) : (
          <Button sx={allowButton} disabled={busy} onClick={requestAccess}>
            Allow
          </Button>
        )}
      </Row>
      <Box sx={{ marginTop: "40px", display: "flex", justifyContent: "center" }}>
        <Button
          disabled={!allSetEnabled}
          onClick={start}
          sx={(theme) => ({
            width: "140px",
            height: 56,
            padding: "18px 24px",
            justifyContent: "center",
            backgroundColor: theme.palette.oru.blue2,
            color: "#fff",
            borderRadius: "999px",
            "&:hover": { backgroundColor: theme.palette.oru.blue1 },
            "&.Mui-disabled": {
              opacity: 0.5,
              boxShadow: "none",
              backgroundColor: theme.palette.oru.blue2,
              color: "#fff",
            },
          })}
        >
          All Set
        </Button>
      </Box>
    </Box>
  );
}
