// Context menus: one open at a time, at the pointer, with keyboard moves and submenus.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { create } from "zustand";

export interface MenuItem {
  label: string;
  run?: () => void;
  checked?: boolean;
  swatch?: string | null;
  danger?: boolean;
  disabled?: boolean;
  depth?: number;
  submenu?: Array<MenuItem | null>;
}
export type MenuEntry = MenuItem | null;

interface MenuState {
  menu: { items: MenuEntry[]; x: number; y: number } | null;
}
export const useMenu = create<MenuState>()(() => ({ menu: null }));
export const openMenu = (items: MenuEntry[], x: number, y: number) => useMenu.setState({ menu: { items, x, y } });
export const closeMenu = () => useMenu.setState({ menu: null });

const INSET = 8;

const enabledIndexes = (items: MenuEntry[]) =>
  items.flatMap((item, i) => (item !== null && !item.disabled ? [i] : []));

// The next enabled item from `from` by `step`, cycling; -1 when none is enabled.
export function nextEnabled(items: MenuEntry[], from: number, step: 1 | -1): number {
  const enabled = enabledIndexes(items);
  if (enabled.length === 0) return -1;
  const at = enabled.indexOf(from);
  if (at < 0) return step > 0 ? enabled[0] : enabled[enabled.length - 1];
  return enabled[(at + step + enabled.length) % enabled.length];
}

function MenuList({
  items,
  x,
  y,
  onClose,
  isRoot,
}: {
  items: MenuEntry[];
  x: number;
  y: number;
  onClose: () => void;
  isRoot: boolean;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState({ left: x, top: y });
  const [active, setActive] = useState(() => nextEnabled(items, -1, 1));
  const [sub, setSub] = useState<{ index: number; x: number; y: number } | null>(null);

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    setPos({
      left: Math.max(INSET, Math.min(x, window.innerWidth - r.width - INSET)),
      top: Math.max(INSET, Math.min(y, window.innerHeight - r.height - INSET)),
    });
  }, [x, y]);

  useEffect(() => {
    if (active >= 0 && !sub) itemAt(active)?.focus();
  }, [active, sub]);

  const itemAt = (index: number) => ref.current?.querySelector<HTMLElement>(`:scope > [data-index="${index}"]`) ?? null;
  const openSub = (index: number, el: HTMLElement) => {
    const r = el.getBoundingClientRect();
    setSub({ index, x: r.right, y: r.top });
  };
  const choose = (item: MenuItem, index: number, el: HTMLElement) => {
    if (item.disabled) return;
    if (item.submenu) return openSub(index, el);
    item.run?.();
    if (item.checked === undefined) closeMenu();
  };

  const onKey = (e: React.KeyboardEvent) => {
    if (sub) return;
    e.stopPropagation();
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      setActive(nextEnabled(items, active, e.key === "ArrowDown" ? 1 : -1));
    } else if (e.key === "ArrowRight") {
      const item = items[active];
      const el = itemAt(active);
      if (item?.submenu && el) openSub(active, el);
    } else if (e.key === "ArrowLeft" && !isRoot) onClose();
    else if (e.key === "Escape") {
      e.preventDefault();
      onClose();
    } else if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      const item = items[active];
      const el = itemAt(active);
      if (item && el) choose(item, active, el);
    }
  };

  return (
    <>
      <div ref={ref} className="menu" role="menu" style={{ left: pos.left, top: pos.top }} onKeyDown={onKey}>
        {items.map((item, i) =>
          item === null ? (
            <div key={i} className="menu-separator" role="separator" />
          ) : (
            <button
              key={i}
              data-index={i}
              type="button"
              role={item.checked === undefined ? "menuitem" : "menuitemcheckbox"}
              aria-checked={item.checked}
              aria-disabled={item.disabled || undefined}
              tabIndex={-1}
              className={`menu-item${item.danger ? " danger" : ""}${item.disabled ? " disabled" : ""}`}
              style={item.depth ? { paddingLeft: 10 + item.depth * 12 } : undefined}
              onMouseEnter={(e) => {
                if (item.disabled) return;
                setActive(i);
                if (item.submenu) openSub(i, e.currentTarget);
                else setSub(null);
              }}
              onClick={(e) => choose(item, i, e.currentTarget)}
            >
              <span className="menu-check">{item.checked ? "✓" : ""}</span>
              {item.swatch && <span className="menu-swatch" style={{ background: item.swatch }} />}
              <span className="menu-label">{item.label}</span>
              {item.submenu && <span className="menu-more">▸</span>}
            </button>
          ),
        )}
      </div>
      {sub && items[sub.index]?.submenu && (
        <MenuList
          items={items[sub.index]!.submenu!}
          x={sub.x}
          y={sub.y}
          isRoot={false}
          onClose={() => {
            const index = sub.index;
            setSub(null);
            setActive(index);
          }}
        />
      )}
    </>
  );
}

export function ContextMenuHost() {
  const menu = useMenu((s) => s.menu);
  const host = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!menu) return;
    const press = (e: MouseEvent) => {
      if (!(e.target instanceof Node) || !host.current?.contains(e.target)) closeMenu();
    };
    const close = () => closeMenu();
    const scroll = (e: Event) => {
      if (!(e.target instanceof Node) || !host.current?.contains(e.target)) closeMenu();
    };
    document.addEventListener("mousedown", press, true);
    window.addEventListener("resize", close);
    document.addEventListener("scroll", scroll, true);
    return () => {
      document.removeEventListener("mousedown", press, true);
      window.removeEventListener("resize", close);
      document.removeEventListener("scroll", scroll, true);
    };
  }, [menu]);
  if (!menu) return null;
  return (
    <div ref={host} className="menu-host">
      <MenuList key={`${menu.x},${menu.y}`} items={menu.items} x={menu.x} y={menu.y} isRoot onClose={closeMenu} />
    </div>
  );
}
