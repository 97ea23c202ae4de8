import { MainLayout } from "../shell-ui/MainLayout";

export default function NotFoundPage() {
  return (
    <MainLayout>
      <section className="flex flex-col px-6 py-4" data-testid="not-found-page">
        <h1 className="text-2xl font-bold">404</h1>
      </section>
    </MainLayout>
  );
}
