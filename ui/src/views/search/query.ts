// The query field's highlighting: the query cut into plain, excluded and phrase pieces.
export type PieceKind = "space" | "plain" | "excluded" | "phrase";
export interface Piece {
  kind: PieceKind;
  text: string;
}

export function queryPieces(query: string): Piece[] {
  const pieces: Piece[] = [];
  const push = (kind: PieceKind, text: string) => {
    const last = pieces[pieces.length - 1];
    if (last && last.kind === kind) last.text += text;
    else pieces.push({ kind, text });
  };
  let i = 0;
  while (i < query.length) {
    if (/\s/.test(query[i])) {
      let j = i;
      while (j < query.length && /\s/.test(query[j])) ++j;
      push("space", query.slice(i, j));
      i = j;
      continue;
    }
    let j = i;
    while (j < query.length && query[j] === "-") ++j;
    const excluded = j > i;
    if (query[j] === '"') {
      const close = query.indexOf('"', j + 1);
      const end = close < 0 ? query.length : close + 1;
      push(excluded ? "excluded" : "phrase", query.slice(i, end));
      i = end;
      continue;
    }
    while (j < query.length && !/\s/.test(query[j])) ++j;
    push(excluded ? "excluded" : "plain", query.slice(i, j));
    i = j;
  }
  return pieces;
}
