"""Test double of the screen-automation package: a fixed 1920x1080 screen."""


def size():
    return (1920, 1080)
