// The scroll measurement's page: "?list=table" mounts the results table over 10,000 rows,
// "?list=plain" the same virtual list (24 px rows, overscan 12) with one plain text per row.
import { useVirtualizer } from "@tanstack/react-virtual";
import { useRef } from "react";
import { createRoot } from "react-dom/client";
import { useStore } from "../../src/store";
import type { Json } from "../../src/types";
import { OVERSCAN, ResultsTable, ROW_HEIGHT } from "../../src/views/search/ResultsTable";
import "../../src/views/shell/theme.css";

const COUNT = 10_000;

const rows: Json[] = Array.from({ length: COUNT }, (_, i) => ({
  id: i + 1,
  name: `DOOR_wood_heavy_${String(i + 1).padStart(5, "0")}`,
  relPath: `Doors/DOOR_wood_heavy_${i + 1}.wav`,
  libraryId: 1,
  libraryName: "Foley Basics",
  props: { duration: 48000 * (1 + (i % 90)), sampleRate: i % 3 ? 48000 : 96000, bitDepth: 24, channels: 1 + (i % 2), format: "wav" },
  metadata: { description: `Дверь, door close ${i}`, category: "Doors", subcategory: "Wood" },
  markers: [],
  peakDb: -((i % 200) / 10),
  clipped: i % 37 === 0,
  starred: i % 11 === 0,
  addedAt: 1_765_000_000,
  ext: "wav",
  error: null,
  offline: false,
  coverId: null,
}));

function PlainList() {
  const scroller = useRef<HTMLDivElement>(null);
  const virtual = useVirtualizer({
    count: COUNT,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: OVERSCAN,
  });
  return (
    <div ref={scroller} className="table-body" style={{ height: "100vh", overflow: "auto" }}>
      <div style={{ height: virtual.getTotalSize(), position: "relative" }}>
        {virtual.getVirtualItems().map((item) => (
          <div key={item.key} className="tr" style={{ transform: `translateY(${item.start}px)` }}>
            {String((rows[item.index] as { name: string }).name)}
          </div>
        ))}
      </div>
    </div>
  );
}

const list = new URLSearchParams(location.search).get("list");
useStore.setState({ rows, libraries: [{ id: 1, name: "Foley Basics" }], total: COUNT, hasMore: false, ready: true });
createRoot(document.getElementById("root")!).render(
  list === "plain" ? (
    <PlainList />
  ) : (
    <div className="app">
      <div className="workspace">
        <section className="area-results">
          <ResultsTable />
        </section>
      </div>
    </div>
  ),
);
