import { lazy, Suspense, type ComponentType, type LazyExoticComponent } from "react";
import type { RouteObject } from "react-router-dom";
import { PageErrorView } from "../pages/PageErrorView";
import { LoadingSpinner } from "../shell-ui/LoadingSpinner";
import { RootLayout } from "../shell-ui/RootLayout";

// Every page is its own module, fetched on the first visit of its route.
const ViewerPage = lazy(() => import("../pages/Viewer"));
const ProcessorPage = lazy(() => import("../pages/Processor"));
const CleanerPage = lazy(() => import("../pages/Cleaner"));
const SettingsPage = lazy(() => import("../pages/Settings"));
const ToolsPage = lazy(() => import("../pages/Tools"));
const TasksPage = lazy(() => import("../pages/Tasks"));
const NotFoundPage = lazy(() => import("../pages/NotFound"));

function page(Page: LazyExoticComponent<ComponentType>) {
  return (
    <Suspense fallback={<LoadingSpinner />}>
      <Page />
    </Suspense>
  );
}

export const routes: RouteObject[] = [
  {
    path: "/",
    element: <RootLayout />,
    errorElement: <PageErrorView />,
    children: [
      { index: true, element: page(ViewerPage) },
      { path: "processor", element: page(ProcessorPage) },
      { path: "cleaner", element: page(CleanerPage) },
      { path: "settings", element: page(SettingsPage) },
      { path: "tools", element: page(ToolsPage) },
      { path: "tasks", element: page(TasksPage) },
      { path: "*", element: page(NotFoundPage) },
    ],
  },
];
