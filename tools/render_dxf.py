#!/usr/bin/env python3
"""Draws a DXF file's model space to a PNG picture (for the README).

    render_dxf.py DRAWING.dxf PICTURE.png [--width 1600] [--hide LAYER ...]
                  [--background '#ffffff'] [--window XMIN YMIN XMAX YMAX]

Needs Debian's python3-ezdxf and python3-matplotlib. Layer colours are drawn as the DXF gives
them; colour 7 (white on a dark screen) turns black on a light background, as in CAD
programs. The picture's height follows the drawing's proportions. --hide leaves layers out, for instance POINT_ELEV, whose texts crowd a small picture. --window draws only that part
of model space (drawing units).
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dxf")
    parser.add_argument("png")
    parser.add_argument("--width", type=int, default=1600, help="picture width in pixels")
    parser.add_argument("--hide", nargs="*", default=[], metavar="LAYER",
                        help="layers to leave out")
    parser.add_argument("--background", default="#ffffff")
    parser.add_argument("--window", nargs=4, type=float, metavar=("XMIN", "YMIN", "XMAX", "YMAX"),
                        help="the part of model space to draw")
    args = parser.parse_args()

    doc = ezdxf.readfile(args.dxf)
    msp = doc.modelspace()
    hidden = {name.upper() for name in args.hide}

    dpi = 100
    fig = plt.figure(dpi=dpi)
    ax = fig.add_axes([0, 0, 1, 1])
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
    x0, x1 = ax.get_xlim()
    y0, y1 = ax.get_ylim()
    aspect = (y1 - y0) / (x1 - x0) if x1 > x0 else 1.0
    fig.set_size_inches(args.width / dpi, max(1.0, args.width * aspect) / dpi)
    fig.savefig(args.png, dpi=dpi, facecolor=args.background)
    plt.close(fig)
    print(f"{args.png}: {len(msp)} entities drawn from {args.dxf}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
