// One name per thing, for every text the user reads (the interface texts and the help chapters):
// the word on the left, and the words that would compete with it. Russian competitors are stems
// (any ending), English ones whole words with an optional plural "s".
export type VocabularyLanguage = "ru" | "en";

export const COMPETING: Record<VocabularyLanguage, Array<[string, string[]]>> = {
  ru: [
    ["спот", ["споттинг", "расстановк"]],
    ["хендлы", ["хэндл", "ручк"]],
    ["фейд", ["фэйд", "затухани"]],
    ["подборка", ["коллекци"]],
    ["библиотека", ["каталог"]],
    ["дорожка", ["трек"]],
    ["выделение", ["выборк", "регион"]],
    ["звук", ["аудиофайл", "звуковой файл", "звукофайл"]],
  ],
  en: [
    ["spot", ["spotting"]],
    ["handles", ["margin", "padding"]],
    ["fade", ["ramp"]],
    ["collection", ["bin", "playlist"]],
    ["library", ["catalog", "catalogue"]],
    ["track", ["lane"]],
    ["selection", ["region"]],
    ["sound", ["audio file", "soundfile"]],
  ],
};

const ENDING: Record<VocabularyLanguage, string> = { ru: "\\p{L}*", en: "s?" };

const patterns = (language: VocabularyLanguage) =>
  COMPETING[language].map(
    ([term, words]) => [term, new RegExp(`(?<!\\p{L})(?:${words.join("|")})${ENDING[language]}(?!\\p{L})`, "giu")] as const,
  );

// The competing words found in a text, each as "word (say term)".
export const competitors = (language: VocabularyLanguage, text: string): string[] =>
  patterns(language).flatMap(([term, re]) => (text.match(re) ?? []).map((w) => `${w} (say ${term})`));
