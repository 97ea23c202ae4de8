import { usePassingProps } from "../app/context";
import { MainLayout } from "../shell-ui/MainLayout";

export default function CleanerPage() {
  const { T } = usePassingProps();
  return (
    <MainLayout>
      <section className="flex flex-col px-6 py-4 gap-4 h-svh" data-testid="cleaner-page">
        <h1 className="text-2xl font-bold">{T("Coming Soon")}</h1>
        <p className="text-sm opacity-60">{T("This feature is under development and will be available in the next release.")}</p>
      </section>
    </MainLayout>
  );
}
