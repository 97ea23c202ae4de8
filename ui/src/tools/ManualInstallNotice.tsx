import { Link } from "@nextui-org/react";
import { usePassingProps } from "../app/context";
import { open_link } from "../lib/call";
import type { InstallLink, ToolEntry } from "./types";

/** The links of a manual installation in a language: the tool's own list, or none. */
export function manual_links(tool: ToolEntry, lang: string): InstallLink[] {
  const links = tool.installation?.manual?.[lang]?.links;
  if (!Array.isArray(links)) return [];
  return links.filter((link) => link && typeof link.url === "string" && link.url !== "");
}

/** A tool that must be installed by hand, with the links its definition gives for the current language. */
export function ManualInstallNotice({ tool }: { tool: ToolEntry }) {
  const { T, get_lang } = usePassingProps();
  const links = manual_links(tool, get_lang());
  return (
    <div className="min-w-0 flex flex-row flex-wrap items-center text-sm bg-orange-950 rounded-xl py-1 px-4 gap-x-1" aria-label="Manual Install Notice">
      <span className="whitespace-nowrap">{T("Please install it manually.")}</span>
      {links.length > 0 && <span className="whitespace-nowrap">{T("You can refer to")}</span>}
      {links.map((link, i) => (
        <Link key={`${i}-${link.url}`} as="button" size="sm" showAnchorIcon className="cursor-pointer text-sky-300" onPress={() => open_link(link.url)}>
          {link.text || link.url}
        </Link>
      ))}
    </div>
  );
}
