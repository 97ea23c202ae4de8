import type { ReactNode } from "react";

export interface SettingRowProps {
  title: ReactNode;
  summary?: ReactNode;
  more?: ReactNode;
  action?: ReactNode;
  label?: string;
}

/** One row of the Settings screen: texts on the left, its action on the right. */
export function SettingRow({ title, summary, more, action, label }: SettingRowProps) {
  return (
    <div className="setting-row" aria-label={label}>
      <div className="flex flex-col min-w-0">
        <div className="setting-row-title">{title}</div>
        <div className="setting-row-summary">{summary}</div>
        <div className="setting-row-more">{more}</div>
      </div>
      <div className="flex-grow" />
      <div className="setting-row-action">{action}</div>
    </div>
  );
}

/** A section: its header (with an element id when given) over a column of rows. */
export function SettingSection({ title, id, children }: { title: string; id?: string; children: ReactNode }) {
  return (
    <div className="flex flex-col gap-1">
      <div id={id} className="flex flex-row items-center opacity-50 text-lg font-bold py-2 px-4 rounded-sm duration-1000">
        {title}
      </div>
      {children}
    </div>
  );
}
