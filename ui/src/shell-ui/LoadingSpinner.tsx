import { CircularProgress } from "@nextui-org/react";

type Colour = "default" | "primary" | "secondary" | "success" | "warning" | "danger";

/** A circular progress indicator centred in a row. */
export function LoadingSpinner({ color = "primary" }: { color?: Colour }) {
  return (
    <div className="flex flex-row w-full justify-center items-center py-4" data-testid="loading-spinner">
      <CircularProgress color={color} aria-label="Loading" />
    </div>
  );
}
