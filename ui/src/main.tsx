import React from "react";
import ReactDOM from "react-dom/client";
import { createBrowserRouter, RouterProvider } from "react-router-dom";
import "animate.css";
import "./index.css";
import { AppShell } from "./app/AppShell";
import { routes } from "./app/routes";
import { start_up } from "./app/startup";
import { LoadingSpinner } from "./shell-ui/LoadingSpinner";

// The route table (./app/routes) is set up when this module loads; no page
// module is fetched yet. Then the page-wide records and both settings documents
// (and the translation), then the router.
start_up();
const router = createBrowserRouter(routes);

ReactDOM.createRoot(document.getElementById("root")!).render(
  <React.StrictMode>
    <AppShell>
      <RouterProvider router={router} fallbackElement={<LoadingSpinner />} />
    </AppShell>
  </React.StrictMode>,
);
