import Box from "@mui/material/Box";

import { closeAuxWindow, sendAuxWindowMessage } from "./auxApi";

export default function ExampleAuxView(props: Record<string, unknown>) {
  const action = { cursor: "pointer", margin: "8px 0" };
  return (
    <Box
      sx={{
        width: "100vw",
        height: "100vh",
        borderRadius: "12px",
        background: "rgba(0, 0, 255, 0.2)",
        color: "white",
        display: "flex",
        flexDirection: "column",
        alignItems: "center",
        justifyContent: "center",
      }}
    >
      <pre data-testid="example-props">{JSON.stringify(props)}</pre>
      <Box sx={action} onClick={() => sendAuxWindowMessage({ msg: props.z as string })}>
        Send message back
      </Box>
      <Box sx={action} onClick={closeAuxWindow}>
        Close
      </Box>
    </Box>
  );
}
