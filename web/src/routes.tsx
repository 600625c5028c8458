import { Navigate, type RouteObject } from "react-router";

import AuxWindowPage from "./aux/AuxWindowPage";
import OfflinePage from "./pages/OfflinePage";
import QuickstartPage from "./pages/QuickstartPage";

export const routes: RouteObject[] = [
  { path: "/", element: <Navigate to="/quickstart" replace /> },
  { path: "/quickstart", element: <QuickstartPage /> },
  { path: "/offline", element: <OfflinePage /> },
  { path: "/aux", element: <AuxWindowPage /> },
];
