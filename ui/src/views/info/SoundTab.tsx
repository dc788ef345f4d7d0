// The right panel's sound tab: everything known about the selected sound, in foldable sections
// that list only the facts with a value.
import { useDeferredValue, useEffect, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { asRow, propsOf, type Row } from "../../model/rows";
import { useStore } from "../../store";
import { hasFileManager } from "../../store/start";
import type { Json } from "../../types";
import { CollectionIcon } from "../library/Collections";
import { CoverImage, useSoundCover } from "../library/covers";
import { LibraryBadge } from "../library/Libraries";
import { Section, useFolded } from "../library/Section";
import { formatDate, formatDuration, formatPeak, formatRate } from "../search/columns";
import { HelpButton } from "../help/HelpViewer";

// How long the selection must stay before its collections are asked for.
export const COLLECTIONS_DELAY_MS = 150;

type Fact = [label: string, value: string | null];

const text = (v: Json | undefined): string | null => (typeof v === "string" && v.trim() !== "" ? v : null);

function Facts({ facts }: { facts: Fact[] }) {
  const shown = facts.filter((f): f is [string, string] => f[1] !== null);
  return (
    <dl className="facts">
      {shown.map(([label, value]) => (
        <div key={label} className="fact">
          <dt>{label}</dt>
          <dd>{value}</dd>
        </div>
      ))}
    </dl>
  );
}

function Part({ id, title, children }: { id: string; title: string; children: ReactNode }) {
  return (
    <Section side="right" id={id} title={title}>
      {children}
    </Section>
  );
}

// The collections of a catalogued sound, asked for once the selection has stayed a moment, and
// only while their section is open and there are collections at all.
function useCollectionsOf(): void {
  const selectedId = useStore((s) => s.selectedId);
  const folded = useFolded("right", "collections");
  const any = useStore((s) => s.collections.length > 0);
  useEffect(() => {
    if (selectedId === null || selectedId < 0 || folded || !any) return;
    const timer = setTimeout(() => void useStore.getState().loadFileCollections(selectedId), COLLECTIONS_DELAY_MS);
    return () => clearTimeout(timer);
  }, [selectedId, folded, any]);
}

function CollectionsPart({ id }: { id: number }) {
  const { t } = useTranslation();
  const collections = useStore((s) => s.collections);
  const held = useStore((s) => s.fileCollections);
  // Empty while loading; with no collections at all there is nothing to load.
  const ids = collections.length === 0 ? [] : held?.fileId === id ? held.ids : null;
  const rows = (ids ?? []).map((c) => collections.map(asRow).find((r) => r.id === c)).filter((r): r is Row => r !== undefined);
  return (
    <Part id="collections" title={t("info.collections")}>
      {ids !== null && rows.length === 0 && <div className="side-empty">{t("info.noCollections")}</div>}
      {rows.map((r) => (
        <div
          key={r.id as number}
          className="tree-row collection-row"
          data-drop-collection={r.id as number}
          onClick={() => useStore.getState().setCollection(r.id as number)}
        >
          <CollectionIcon color={typeof r.color === "string" ? r.color : null} />
          <span className="tree-name">{String(r.name ?? "")}</span>
        </div>
      ))}
    </Part>
  );
}

function SoundFacts({ row }: { row: Row }) {
  const { t } = useTranslation();
  const mock = useStore((s) => s.mock);
  const fileManager = useStore(hasFileManager);
  const id = row.id as number;
  const outside = id < 0;
  const props = propsOf(row);
  const meta = asRow(row.metadata ?? null);
  const tags = Array.isArray(meta.tags) ? meta.tags.filter((x): x is string => typeof x === "string" && x !== "") : [];
  const markers = Array.isArray(row.markers) ? row.markers.map(asRow) : [];
  const channels = props ? (props.channels === 1 ? t("table.mono") : props.channels === 2 ? t("table.stereo") : String(props.channels)) : null;
  const path = outside ? `${String(row.folder ?? "")}/${String(row.relPath ?? "")}` : String(row.relPath ?? "");

  return (
    <>
      <Part id="sound" title={t("info.sound")}>
        {props ? (
          <Facts
            facts={[
              [t("info.format"), text(props.format)?.toUpperCase() ?? null],
              [t("info.sampleRate"), props.sampleRate > 0 ? formatRate(props.sampleRate) : null],
              [t("info.bitDepth"), props.bitDepth > 0 ? String(props.bitDepth) : null],
              [t("info.channels"), channels],
              [t("info.duration"), formatDuration(props.duration, props.sampleRate)],
              [t("info.peak"), typeof row.peakDb === "number" ? formatPeak(row.peakDb) : null],
            ]}
          />
        ) : (
          <div className="info-problem">{text(row.error) ?? t("info.noHeader")}</div>
        )}
      </Part>
      {(text(meta.description) || text(meta.originator) || text(meta.note)) && (
        <Part id="text" title={t("info.text")}>
          <Facts
            facts={[
              [t("info.description"), text(meta.description)],
              [t("info.originator"), text(meta.originator)],
              [t("info.note"), text(meta.note)],
              [t("info.tags"), tags.length ? tags.join(", ") : null],
            ]}
          />
        </Part>
      )}
      {(text(meta.project) || text(meta.scene) || text(meta.take)) && (
        <Part id="ixml" title="iXML">
          <Facts
            facts={[
              [t("info.project"), text(meta.project)],
              [t("info.scene"), text(meta.scene)],
              [t("info.take"), text(meta.take)],
            ]}
          />
        </Part>
      )}
      {text(meta.catId) && (
        <Part id="ucs" title="UCS">
          <Facts
            facts={[
              ["CatID", text(meta.catId)],
              [t("info.category"), text(meta.category)],
              [t("info.subcategory"), text(meta.subcategory)],
            ]}
          />
        </Part>
      )}
      <Part id="place" title={t("info.place")}>
        <Facts
          facts={[
            [t("info.library"), outside ? t("info.externalLibrary") : text(row.libraryName)],
            [t("info.path"), path],
            [t("info.added"), !outside && typeof row.addedAt === "number" ? formatDate(row.addedAt) : null],
          ]}
        />
        <div className="info-buttons">
          {fileManager && (
            <button type="button" disabled={mock} onClick={() => void useStore.getState().revealFile(id)}>
              {t("library.revealFile")}
            </button>
          )}
          <button type="button" onClick={() => void useStore.getState().copyFilePath(id)}>
            {t("library.copyPath")}
          </button>
        </div>
      </Part>
      {props && markers.length > 0 && (
        <Part id="markers" title={t("info.markers")}>
          <dl className="facts markers">
            {markers.map((m, i) => (
              <div key={i} className="fact">
                <dt>{formatDuration(typeof m.at === "number" ? m.at : 0, props.sampleRate)}</dt>
                <dd>{text(m.name) ?? "—"}</dd>
              </div>
            ))}
          </dl>
        </Part>
      )}
      {!outside && <CollectionsPart id={id} />}
    </>
  );
}

export function SoundTab() {
  const { t } = useTranslation();
  const selected = useStore((s) => s.selectedRow);
  // Fast moves through the results render the facts only once the moves let them.
  const shown = useDeferredValue(selected);
  const coverOf = useSoundCover();
  useCollectionsOf();
  const row = shown === null ? null : asRow(shown);
  if (row === null || typeof row.id !== "number") return <div className="info-empty">{t("info.empty")}</div>;
  const outside = row.id < 0;
  const starred = row.starred === true;
  const cover = outside ? null : coverOf(row);
  const library = String(row.libraryName ?? "");
  return (
    <div className="sound-tab" aria-label={t("info.label")}>
      <div className="info-head">
        <div className="info-cover">
          {outside ? (
            <span className="info-outside" aria-hidden="true">
              ↧
            </span>
          ) : (
            <CoverImage src={cover} className="info-picture" fallback={<LibraryBadge name={library} className="library-fill" />} />
          )}
        </div>
        <div className="info-title">
          <div className="info-name-line">
            {/* The tip sits on a wrapper: a disabled button gets no pointer events. */}
            <span className="info-star" data-tip={t(outside ? "info.externalNoStar" : "info.starTip")}>
              <button
                type="button"
                className={`star${starred ? " on" : ""}`}
                aria-pressed={starred}
                aria-label={t(starred ? "library.unstar" : "library.star")}
                disabled={outside}
                onClick={() => void useStore.getState().toggleStar(row.id as number)}
              >
                {starred ? "★" : "☆"}
              </button>
            </span>
            <span className="info-name">{String(row.name ?? "")}</span>
            <HelpButton topic="star" label={t("library.star")} />
          </div>
          {outside && <div className="info-note">{t("info.external")}</div>}
        </div>
      </div>
      <SoundFacts row={row} />
    </div>
  );
}
