#!/usr/bin/env python3
"""Draws a DXF file's model space to a PNG picture (for the README).

    render_dxf.py DRAWING.dxf [DRAWING.dxf ...] PICTURE.png [--width 1600] [--hide LAYER ...]
                  [--background '#ffffff'] [--window XMIN YMIN XMAX YMAX] [--titles T ...]

Needs Debian's python3-ezdxf and python3-matplotlib. Layer colours are drawn as the DXF gives
them; colour 7 (white on a dark screen) turns black on a light background, as in CAD
programs. The picture's height follows the drawing's proportions. --hide leaves layers out, for instance POINT_ELEV, whose texts crowd a small picture. --window draws only that part
of model space (drawing units). Several drawings are drawn side by side, each --width wide, in
the same window (give one, or they are framed each on its own), each with its --titles entry
above it.
"""

import argparse
import logging
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import ezdxf  # noqa: E402
from ezdxf.addons.drawing import Frontend, RenderContext  # noqa: E402
from ezdxf.addons.drawing.config import Configuration  # noqa: E402
from ezdxf.addons.drawing.matplotlib import MatplotlibBackend  # noqa: E402
from ezdxf.addons.drawing.properties import LayoutProperties  # noqa: E402

# The DXF's text style names a CAD font matplotlib does not have; its fallback is fine.
logging.getLogger("matplotlib.font_manager").setLevel(logging.ERROR)


def draw(path, ax, args):
    """Draws one drawing's model space into `ax`; returns its entity count."""
    doc = ezdxf.readfile(path)
    msp = doc.modelspace()
    hidden = {name.upper() for name in args.hide}
    ctx = RenderContext(doc)
    properties = LayoutProperties.from_layout(msp)
    properties.set_colors(args.background)
    backend = MatplotlibBackend(ax, adjust_figure=False)
    # Points as small dots rather than pixels lost in the lines.
    config = Configuration.defaults().with_changes(pdsize=0, pdmode=0)
    Frontend(ctx, backend, config=config).draw_layout(
        msp,
        finalize=True,
        filter_func=lambda entity: entity.dxf.layer.upper() not in hidden,
        layout_properties=properties,
    )
    if args.window:
        ax.set_xlim(args.window[0], args.window[2])
        ax.set_ylim(args.window[1], args.window[3])
    return len(msp)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("files", nargs="+", metavar="FILE",
                        help="the drawings, then the picture to write")
    parser.add_argument("--width", type=int, default=1600, help="picture width in pixels")
    parser.add_argument("--hide", nargs="*", default=[], metavar="LAYER",
                        help="layers to leave out")
    parser.add_argument("--background", default="#ffffff")
    parser.add_argument("--window", nargs=4, type=float, metavar=("XMIN", "YMIN", "XMAX", "YMAX"),
                        help="the part of model space to draw")
    parser.add_argument("--titles", nargs="*", default=[], metavar="TITLE",
                        help="a title above each drawing")
    args = parser.parse_args()
    if len(args.files) < 2:
        parser.error("give at least one drawing and the picture")
    drawings, png = args.files[:-1], args.files[-1]

    dpi = 100
    title_height = 36 if args.titles else 0
    fig = plt.figure(dpi=dpi)
    axes = []
    aspect = 1.0
    for i, path in enumerate(drawings):
        ax = fig.add_axes([i / len(drawings), 0, 1 / len(drawings), 1])
        count = draw(path, ax, args)
        x0, x1 = ax.get_xlim()
        y0, y1 = ax.get_ylim()
        aspect = (y1 - y0) / (x1 - x0) if x1 > x0 else 1.0
        axes.append(ax)
        print(f"{png}: {count} entities drawn from {path}")
    panel_height = max(1.0, args.width * aspect)
    total_height = panel_height + title_height
    fig.set_size_inches(args.width * len(drawings) / dpi, total_height / dpi)
    for i, ax in enumerate(axes):
        ax.set_position([i / len(drawings), 0, 1 / len(drawings), panel_height / total_height])
        if i < len(args.titles):
            fig.text((i + 0.5) / len(drawings), 1 - title_height / 2 / total_height,
                     args.titles[i], ha="center", va="center", fontsize=16)
        if i > 0:
            # A rule between the panels.
            fig.add_artist(plt.Line2D([i / len(drawings)] * 2, [0, 1], color="#808080",
                                      linewidth=1))
    fig.savefig(png, dpi=dpi, facecolor=args.background)
    plt.close(fig)
    return 0


if __name__ == "__main__":
    sys.exit(main())
