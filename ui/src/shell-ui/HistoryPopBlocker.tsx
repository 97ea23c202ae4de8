import { useEffect } from "react";
import { useBlocker } from "react-router-dom";

/** Refuses every history move back or forward; pushes and replacements pass. */
export function HistoryPopBlocker() {
  const blocker = useBlocker(({ historyAction }) => historyAction === "POP");
  useEffect(() => {
    // A refused move stays refused: neither resumed nor reported.
    if (blocker.state === "blocked") blocker.reset();
  }, [blocker]);
  return null;
}
