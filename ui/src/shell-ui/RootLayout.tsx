import { NextUIProvider } from "@nextui-org/react";
import { useEffect, useRef } from "react";
import { Outlet, ScrollRestoration, useNavigate } from "react-router-dom";
import { end_tasks_in_container, WORKER_CONTAINER_ID } from "../runner";
import { AppToaster } from "./AppToaster";
import { HistoryPopBlocker } from "./HistoryPopBlocker";

/** The hidden element the task runner puts its worker frames into. */
function WorkerContainer() {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const container = ref.current;
    // The container leaves the page with the layout (the error page replaces
    // it): tasks whose frames sit in it can never end by themselves.
    return () => {
      if (container) end_tasks_in_container(container);
    };
  }, []);
  return <div id={WORKER_CONTAINER_ID} className="hidden" ref={ref} />;
}

export function RootLayout() {
  const navigate = useNavigate();
  return (
    <NextUIProvider navigate={navigate}>
      <Outlet />
      <ScrollRestoration />
      <AppToaster />
      <HistoryPopBlocker />
      <WorkerContainer />
    </NextUIProvider>
  );
}
