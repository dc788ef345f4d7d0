// The help chapters bundled into the page from docs/help/<language>/<id>.md, each parsed the
// first time it is shown in its language and kept.
import { CHAPTER_IDS, helpLanguage, type HelpLanguage } from "./chapters";
import { parseHelp, type HelpChapter } from "./parse";

const files = import.meta.glob<string>("../../../../docs/help/*/*.md", { query: "?raw", import: "default", eager: true });

// "…/docs/help/en/spot.md" → "en/spot".
const sources = new Map<string, string>();
for (const [path, text] of Object.entries(files)) {
  const m = /\/docs\/help\/([^/]+)\/([^/]+)\.md$/.exec(path);
  if (m) sources.set(`${m[1]}/${m[2]}`, text);
}

const parsed = new Map<string, HelpChapter>();

// A chapter in the language of the setting; a missing file shows as an empty chapter titled by
// its id.
export function chapterOf(setting: string, id: string): HelpChapter {
  const language: HelpLanguage = helpLanguage(setting);
  const key = `${language}/${id}`;
  let chapter = parsed.get(key);
  if (!chapter) {
    const text = sources.get(key);
    chapter = text === undefined ? { id, title: id, intro: [], sections: [] } : parseHelp(text);
    if (chapter.title === "") chapter.title = id;
    chapter.id = id;
    parsed.set(key, chapter);
  }
  return chapter;
}

export const chaptersOf = (setting: string): HelpChapter[] => CHAPTER_IDS.map((id) => chapterOf(setting, id));
