// Cover pictures: which one a sound shows, and an image that leaves itself out when it fails.
import { useMemo, useState, type ReactNode } from "react";
import { asRow, type Row } from "../../model/rows";
import { useStore } from "../../store";
import type { Json } from "../../types";

// The cover of a sound: its library's chosen cover, else its pack cover when loaded, else its
// library's own cover; null for none.
export function useSoundCover(): (row: Row) => string | null {
  const libraries = useStore((s) => s.libraries);
  const coverUrls = useStore((s) => s.coverUrls);
  const packCoverUrls = useStore((s) => s.packCoverUrls);
  return useMemo(() => {
    // The libraries with a chosen cover, looked up for every rendered row.
    const chosen = new Set<Json>();
    for (const l of libraries.map(asRow)) if (typeof asRow(l.cover ?? null).userPath === "string") chosen.add(l.id);
    return (row: Row): string | null => {
      const libUrl = typeof row.libraryId === "number" ? (coverUrls[row.libraryId] ?? null) : null;
      if (libUrl && chosen.has(row.libraryId)) return libUrl;
      const pack = typeof row.coverId === "number" ? packCoverUrls[row.coverId] : undefined;
      return pack ?? libUrl;
    };
  }, [libraries, coverUrls, packCoverUrls]);
}

// A picture, with `children` over it, that is not drawn once it failed to load; `fallback`
// shows instead.
export function CoverImage({
  src,
  className,
  fallback = null,
  children = null,
}: {
  src: string | null;
  className?: string;
  fallback?: ReactNode;
  children?: ReactNode;
}) {
  const [failed, setFailed] = useState<string | null>(null);
  if (src === null || failed === src) return <>{fallback}</>;
  return (
    <>
      <img className={className} src={src} alt="" draggable={false} onError={() => setFailed(src)} />
      {children}
    </>
  );
}
