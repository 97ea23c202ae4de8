import { useEffect } from "react";
import { useRouteError } from "react-router-dom";
import { usePassingProps } from "../app/context";
import { MainLayout } from "../shell-ui/MainLayout";

/** Shown in place of the layout when a page fails while rendering or its module cannot be loaded. */
export function PageErrorView() {
  const { T } = usePassingProps();
  const error = useRouteError();
  useEffect(() => {
    console.error("Page error:", error);
  }, [error]);
  return (
    <MainLayout>
      <div className="flex flex-col px-6 py-4 gap-4" data-testid="page-error">
        <div className="text-danger">{T("Page error")}</div>
      </div>
    </MainLayout>
  );
}
