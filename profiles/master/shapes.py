"""Simple shapes with area and perimeter."""

from dataclasses import dataclass
import math


class Shape:
    def area(self) -> float:
        raise NotImplementedError

    def perimeter(self) -> float:
        raise NotImplementedError

    def __str__(self) -> str:
        return f"{type(self).__name__}(area={self.area():.2f}, perimeter={self.perimeter():.2f})"


@dataclass
class Rectangle(Shape):
    width: float
    height: float

    def area(self) -> float:
        return self.width * self.height

    def perimeter(self) -> float:
        return 2 * (self.width + self.height)


@dataclass
class Circle(Shape):
    radius: float

    def area(self) -> float:
        return math.pi * self.radius ** 2

    def perimeter(self) -> float:
        return 2 * math.pi * self.radius


def largest(shapes):
    """Returns the shape with the largest area, or None for no shapes."""
    return max(shapes, key=lambda s: s.area(), default=None)


if __name__ == "__main__":
    items = [Rectangle(3, 4), Circle(1.5), Rectangle(10, 0.5)]
    for item in items:
        print(item)
    print("largest:", largest(items))
