import { Toaster } from "react-hot-toast";

/**
 * The single toast container of the UI. Toast texts are plain text, never HTML.
 * The glow is drawn around each toast rather than by a filter on the container:
 * the container covers the whole window, and without a GPU its filter would be
 * worked out anew over the window in every frame that changes, toast or none.
 */
export function AppToaster() {
  return (
    <Toaster
      position="top-center"
      gutter={18}
      containerStyle={{
        top: 1,
        userSelect: "text",
        opacity: 0.9,
      }}
      toastOptions={{
        style: {
          filter: "drop-shadow(0 0 0.75rem rgba(255, 255, 255, 0.3))",
          border: "none",
          padding: "16px",
          borderRadius: "24px",
          color: "var(--clr-txt-1st)",
          background: "#000",
          width: "fit-content",
          maxWidth: "100%",
          whiteSpace: "pre-wrap",
          overflowWrap: "anywhere",
          userSelect: "text",
        },
        success: { iconTheme: { primary: "var(--clr-success)", secondary: "#000" } },
        error: { iconTheme: { primary: "var(--clr-txt-error)", secondary: "#000" } },
      }}
    />
  );
}
