import { Divider } from "@nextui-org/react";
import { useEffect, type ReactNode } from "react";
import { mark } from "../lib/perf";
import { LeftNavigation } from "./LeftNavigation";
import { NewVersionPopover } from "./NewVersionPopover";

/** The page frame: navigation on the left, the page in the scrolling main area. */
let first_page_drawn = false;

export function MainLayout({ children }: { children?: ReactNode }) {
  useEffect(() => {
    if (first_page_drawn) return;
    first_page_drawn = true;
    mark("first-page");
  }, []);
  return (
    <div aria-label="Main Layout" className="flex flex-row w-full h-svh overflow-hidden scrollbar-hide">
      <LeftNavigation />
      <Divider orientation="vertical" />
      <main className="flex flex-col w-full h-svh overflow-y-auto scrollbar-hide">{children}</main>
      <NewVersionPopover />
    </div>
  );
}
