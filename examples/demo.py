"""A small order book: the example program debugged by tools/hookdb.py."""
from __future__ import print_function

import threading

import demo_helpers


class Order(object):
    def __init__(self, item, quantity, unit_price):
        self.item = item
        self.quantity = quantity
        self.unit_price = unit_price

    def net(self):
        return self.quantity * self.unit_price

    def __repr__(self):
        return "Order(%r, %d x %.2f)" % (self.item, self.quantity, self.unit_price)


CATALOGUE = [("pencil", 12, 0.5), ("notebook", 3, 2.25), ("stapler", 1, 7.0)]


def load_orders():
    orders = []
    for item, quantity, unit_price in CATALOGUE:
        orders.append(Order(item, quantity, unit_price))
    return orders


def total(orders):
    amount = 0.0
    for order in orders:
        amount += demo_helpers.price_with_tax(order.net())
    return round(amount, 2)


def audit(orders, report):
    """Runs in a worker thread: counts the items ordered."""
    count = sum(order.quantity for order in orders)
    breakpoint()
    report.append(count)


def main():
    orders = load_orders()
    grand = total(orders)
    print("orders:", len(orders), "total:", demo_helpers.format_money(grand))
    report = []
    worker = threading.Thread(target=audit, args=(orders, report), name="auditor")
    worker.start()
    worker.join()
    print("items counted:", report[0])
    return 0


if __name__ == "__main__":
    main()
