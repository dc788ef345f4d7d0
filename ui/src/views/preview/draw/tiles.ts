// Cached pictures cut into tiles 256 columns wide. A tile is painted the first time a drawing
// needs it, within the frame's budget, so a new window of 8192 columns costs only the tiles in
// view, spread over frames. Tiles become bitmaps where the page can make them (making a canvas
// costs far more than painting one); elsewhere canvases of dropped tiles are kept for reuse.

export const TILE_PX = 256;
// Spare canvases kept per size.
const POOL_PER_SIZE = 48;

export type Surface = HTMLCanvasElement | OffscreenCanvas;
export type Context = CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D;
export type MakeCanvas = (width: number, height: number) => Surface;

export const makeCanvas: MakeCanvas = (width, height) => {
  const c = document.createElement("canvas");
  c.width = width;
  c.height = height;
  return c;
};

export class TilePool {
  private free = new Map<string, Surface[]>();
  constructor(readonly make: MakeCanvas) {}

  take(width: number, height: number): Surface {
    return this.free.get(`${width}x${height}`)?.pop() ?? this.make(width, height);
  }

  give(surface: Surface): void {
    const key = `${surface.width}x${surface.height}`;
    const list = this.free.get(key) ?? [];
    if (list.length < POOL_PER_SIZE) list.push(surface);
    this.free.set(key, list);
  }
}

// Lets the first piece of work of a frame through, then more while the frame's time lasts. A
// deferring budget lets nothing through and keeps what was asked for, to be painted after the
// frame.
export class Budget {
  private started = false;
  readonly wanted: Array<{ picture: TiledPicture; c0: number; c1: number }> = [];
  constructor(
    private now: () => number,
    private until: number,
    readonly deferring = false,
  ) {}
  spend(): boolean {
    if (this.deferring) return false;
    const first = !this.started;
    this.started = true;
    return first || this.now() < this.until;
  }
  want(picture: TiledPicture, c0: number, c1: number): void {
    if (this.deferring && !this.wanted.some((w) => w.picture === picture && w.c0 === c0 && w.c1 === c1)) this.wanted.push({ picture, c0, c1 });
  }
}

// The pixels of picture columns [x0, x1), at the left edge of an image or canvas as tall as the
// picture (which the painter may reuse once they are copied out); null when there is nothing to
// paint with.
export type Painter = (x0: number, x1: number) => ImageData | Surface | null;

export class TiledPicture {
  private tiles: Array<CanvasImageSource | null>;
  private pending: boolean[];
  // Bumped when the tiles go, so a bitmap finished after that is thrown away.
  private generation = 0;
  // Let go of for good: a late request paints nothing.
  private released = false;

  // onReady: a tile painted in the background has arrived.
  constructor(
    readonly width: number,
    readonly height: number,
    private paint: Painter,
    private onReady: () => void = () => {},
  ) {
    const n = Math.ceil(width / TILE_PX);
    this.tiles = new Array(n).fill(null);
    this.pending = new Array(n).fill(false);
  }

  private range(c0: number, c1: number): [number, number] {
    return [Math.max(0, Math.floor(c0 / TILE_PX)), Math.min(this.tiles.length, Math.ceil(c1 / TILE_PX))];
  }

  // Paints the missing tiles over columns [c0, c1) while the budget lasts; true when all are
  // there. Where the page can, a tile becomes a bitmap off the page's thread and arrives later.
  build(c0: number, c1: number, pool: TilePool, budget: Budget): boolean {
    if (this.released) return false;
    const [t0, t1] = this.range(c0, c1);
    let all = true;
    for (let t = t0; t < t1; ++t) {
      if (this.tiles[t]) continue;
      all = false;
      if (this.pending[t]) continue;
      if (!budget.spend()) {
        budget.want(this, c0, c1);
        continue;
      }
      const x0 = t * TILE_PX;
      const x1 = Math.min(this.width, x0 + TILE_PX);
      const painted = this.paint(x0, x1);
      if (!painted) continue;
      if (typeof createImageBitmap === "function") {
        const generation = this.generation;
        this.pending[t] = true;
        createImageBitmap(painted, 0, 0, x1 - x0, this.height).then(
          (bitmap) => {
            if (generation !== this.generation) return bitmap.close();
            this.pending[t] = false;
            this.tiles[t] = bitmap;
            this.onReady();
          },
          () => {
            if (generation === this.generation) this.pending[t] = false;
          },
        );
        continue;
      }
      const surface = pool.take(TILE_PX, this.height);
      const ctx = surface.getContext("2d") as Context | null;
      if (!ctx) continue;
      ctx.clearRect(0, 0, TILE_PX, this.height);
      if (painted instanceof ImageData) ctx.putImageData(painted, 0, 0);
      else ctx.drawImage(painted, 0, 0);
      this.tiles[t] = surface;
      all = this.tiles.slice(t0, t1).every((tile) => tile !== null);
    }
    return all;
  }

  // Draws columns [sx, sx + sw) of the picture into [dx, dx + dw) × [0, dh) of ctx.
  draw(ctx: CanvasRenderingContext2D, sx: number, sw: number, dx: number, dw: number, dh: number): void {
    if (sw <= 0 || dw <= 0) return;
    const scale = dw / sw;
    const [t0, t1] = this.range(sx, sx + sw);
    for (let t = t0; t < t1; ++t) {
      const tile = this.tiles[t];
      if (!tile) continue;
      const a = Math.max(sx, t * TILE_PX);
      const b = Math.min(sx + sw, (t + 1) * TILE_PX, this.width);
      if (b <= a) continue;
      ctx.drawImage(tile, a - t * TILE_PX, 0, b - a, this.height, dx + (a - sx) * scale, 0, (b - a) * scale, dh);
    }
  }

  release(pool: TilePool): void {
    this.released = true;
    ++this.generation;
    for (const tile of this.tiles) {
      if (typeof ImageBitmap !== "undefined" && tile instanceof ImageBitmap) tile.close();
      else if (tile) pool.give(tile as Surface);
    }
    this.tiles.fill(null);
    this.pending.fill(false);
  }
}
