import { MainLayout } from "../shell-ui/MainLayout";

// The Tools screen: its content comes with its own work; the route, the frame
// and the lazily loaded module are in place.
export default function ToolsPage() {
  return (
    <MainLayout>
      <section className="flex flex-col px-6 py-4 gap-4" data-testid="tools-page" />
    </MainLayout>
  );
}
