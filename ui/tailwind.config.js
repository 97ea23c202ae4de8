import { nextui } from "@nextui-org/react";

/** @type {import('tailwindcss').Config} */
export default {
  content: [
    "./index.html",
    "./src/**/*.{js,ts,jsx,tsx}",
    "./node_modules/@nextui-org/theme/dist/**/*.{js,ts,jsx,tsx}",
  ],
  // Width classes that reach the page from pack data (the `style_width` of a
  // function's form variables) and so never appear in the sources.
  safelist: [
    {
      pattern: /^(w|min-w|max-w)-.+$/,
      variants: ["sm", "md", "lg", "xl"],
    },
  ],
  theme: {
    extend: {},
  },
  darkMode: "class",
  plugins: [nextui()],
};
