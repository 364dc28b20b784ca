#!/usr/bin/python3
"""Draws the tray's pictures into the folder given as the only argument: close.png,
copylink.png, email.png, search.png, spinner.gif, alert.png, info.png and success.png."""
import os
import sys

from PIL import Image, ImageDraw

INK = (31, 58, 86, 255)
GREY = (128, 140, 154, 255)


def canvas(size):
    return Image.new("RGBA", (size, size), (0, 0, 0, 0))


def close():
    # Mid grey: it stands on the dark title bar and on the light invitee boxes.
    im = canvas(10)
    d = ImageDraw.Draw(im)
    d.line((1, 1, 8, 8), fill=GREY, width=2)
    d.line((1, 8, 8, 1), fill=GREY, width=2)
    return im


def copylink():
    im = canvas(48)
    d = ImageDraw.Draw(im)
    d.rounded_rectangle((6, 16, 28, 32), radius=8, outline=INK, width=4)
    d.rounded_rectangle((20, 16, 42, 32), radius=8, outline=INK, width=4)
    return im


def email():
    im = canvas(48)
    d = ImageDraw.Draw(im)
    d.rectangle((6, 12, 42, 36), outline=INK, width=3)
    d.line((6, 12, 24, 26, 42, 12), fill=INK, width=3)
    return im


def search():
    im = canvas(36)
    d = ImageDraw.Draw(im)
    d.ellipse((6, 6, 24, 24), outline=INK, width=3)
    d.line((22, 22, 31, 31), fill=INK, width=4)
    return im


def alert():
    im = canvas(20)
    d = ImageDraw.Draw(im)
    d.polygon((10, 1, 19, 18, 1, 18), fill=(214, 140, 20, 255))
    d.line((10, 6, 10, 12), fill=(255, 255, 255, 255), width=2)
    d.point((10, 15), fill=(255, 255, 255, 255))
    return im


def info():
    im = canvas(24)
    d = ImageDraw.Draw(im)
    d.ellipse((1, 1, 22, 22), fill=(40, 110, 190, 255))
    d.line((12, 10, 12, 18), fill=(255, 255, 255, 255), width=3)
    d.point((12, 6), fill=(255, 255, 255, 255))
    return im


def success():
    im = canvas(42)
    d = ImageDraw.Draw(im)
    d.ellipse((2, 2, 39, 39), fill=(60, 150, 70, 255))
    d.line((11, 21, 18, 29, 31, 13), fill=(255, 255, 255, 255), width=4)
    return im


def spinner(path):
    frames = []
    for step in range(8):
        im = Image.new("RGB", (32, 32), (255, 255, 255))
        d = ImageDraw.Draw(im)
        d.arc((4, 4, 28, 28), start=step * 45, end=step * 45 + 270, fill=INK[:3], width=4)
        frames.append(im)
    frames[0].save(path, save_all=True, append_images=frames[1:], duration=100, loop=0)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, draw in (("close", close), ("copylink", copylink), ("email", email),
                       ("search", search), ("alert", alert), ("info", info),
                       ("success", success)):
        draw().save(os.path.join(out, name + ".png"))
    spinner(os.path.join(out, "spinner.gif"))


if __name__ == "__main__":
    main()
